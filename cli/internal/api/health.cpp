// The portal's health check.
#include <fmt/format.h>

#include <optional>

#include "cli/internal/api/client.h"

namespace korvel::cli::api {

Result<bool> Client::CheckHealth(const task::Context& ctx) {
  const httpclient::Client checker = httpclient::New({httpclient::WithTimeout(HealthTimeout)});
  std::string base = BaseURL;
  if (!base.empty() && base.back() == '/') base.pop_back();
  std::string root = base;
  if (root.ends_with("/api")) root.resize(root.size() - 4);
  const std::string addresses[] = {root + "/healthz", base + "/product-info/detail", base};

  std::optional<Error> last_failure;
  long last_status = 0;
  for (const std::string& address : addresses) {
    http::Request request;
    request.url = address;
    request.headers = {{"Accept", "application/json"}};
    // A credential that no header can carry says nothing about the server:
    // ask without it, and let the call that needs it say what is wrong.
    if (Session.CheckCredential()) Session.ApplyToRequest(request);
    request.headers_only = true;  // a body that streams for ever must not hold the check
    auto response = checker.Do(ctx, request);
    if (!response) {
      last_failure = response.error();
      continue;
    }
    last_status = response->status;
    if ((last_status >= 200 && last_status <= 299) || last_status == 401 || last_status == 403) return true;
  }
  if (last_failure) return Fail(Wrap(*last_failure, "server unreachable"));
  return Failf("server returned status {}", last_status);
}

}  // namespace korvel::cli::api
