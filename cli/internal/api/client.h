// The portal API client: request conventions (base address, credentials,
// reply envelope), the error of a refused call, the health check and one
// operation per endpoint the program uses.
//
// One Client per command process, shared through the command context. A
// Client is used by one thread at a time: it makes its HTTP client lazily,
// without a lock.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/internal/api/records.h"
#include "cli/internal/api/session.h"
#include "cli/internal/httpclient/httpclient.h"
#include "lib/cmdline/context.h"
#include "lib/errors/errors.h"
#include "lib/task/context.h"

namespace korvel::cli::api {

// The HTTP side of one or more clients: made on first use with Timeout.
struct HTTPClient {
  std::chrono::milliseconds Timeout{std::chrono::seconds(30)};
  std::optional<httpclient::Client> Client;
};

struct RequestOptions {
  std::map<std::string, std::string> Headers;  // replace what the client set
  std::map<std::string, std::string> Query;    // replace keys already in the address
};

// Decodes a successful reply's data into the caller's record; errors name
// key paths from the reply's root ("data.items[2].port").
using DataDecoder = std::function<Status(const OrderedJson& data)>;
template <class T>
DataDecoder Into(T& out) {
  return [&out](const OrderedJson& data) { return Decode(data, Location{"data"}, out); };
}

class Client {
 public:
  std::string BaseURL;  // for the shared client it ends in "/api"
  ClientSession Session;
  std::shared_ptr<api::HTTPClient> HTTPClient;  // may be shared with derived clients
  // The health check's own client limit.
  std::chrono::milliseconds HealthTimeout{std::chrono::seconds(10)};

  // The one way every call reaches the portal. A reply counts as success when
  // its envelope's code is 0, or, for a call that reads no data (no `out`),
  // when its body is empty and its HTTP status is 2xx. An empty 2xx body for
  // a call that reads data is "the portal sent an empty reply (HTTP <status>)";
  // an empty body with any other status is that status's ErrorResponse.
  // A refused call gives ErrorResponse::ToError(); other failures read
  // "request failed: ...", "failed to unmarshal response: ...", ...
  Status Get(const task::Context& ctx, std::string_view path, const DataDecoder& out = nullptr,
             const RequestOptions* options = nullptr);
  Status Post(const task::Context& ctx, std::string_view path, const OrderedJson* body,
              const DataDecoder& out = nullptr, const RequestOptions* options = nullptr);

  // POST "/auth/logout"; its data is not read, so an empty 2xx reply is success.
  Status Logout(const task::Context& ctx);
  // GET "/user/profile".
  Result<UserProfile> GetUserProfile(const task::Context& ctx);
  // GET "/client/profile" with "publicKey" and "deviceFingerprint", each only
  // when not empty.
  Result<ClientProfile> GetClientProfile(const task::Context& ctx, std::string_view public_key,
                                         std::string_view device_fingerprint);
  // GET "/app/my-apps".
  Result<MyAppsResponse> GetMyApps(const task::Context& ctx);
  // POST "/ssh/sign-key".
  Result<SignSSHKeyData> SignSSHKey(const task::Context& ctx, std::string_view public_key, std::string_view resource,
                                    std::string_view username);
  // GET "/ws/round-trip-message/<id>".
  Result<RoundTripMessage> GetRoundTripMessage(const task::Context& ctx, int64_t message_id);
  // POST "/blueprint/apply"; an empty remark becomes "Applied via Korvel CLI".
  Result<ApplyBlueprintResponse> ApplyBlueprint(const task::Context& ctx, std::string_view content,
                                                std::string_view remark = "");

  // Tries "<base without /api>/healthz", "<base>/product-info/detail" and
  // "<base>" in turn; a 2xx, 401 or 403 reply is healthy. Every unhealthy
  // outcome is an error: "server unreachable: <last transport error>" or
  // "server returned status <last status>".
  Result<bool> CheckHealth(const task::Context& ctx);

  // A client for an integration API key at endpoint, sharing this client's
  // HTTP side and its cookie name and CSRF value.
  Result<Client> WithIntegrationAPIKey(std::string_view endpoint, std::string api_key) const;
  // Re-points the client: "https://" in front unless url begins with
  // "http://" or "https://", one trailing "/" cut. Empty: no change.
  void SetBaseURL(std::string_view url);
  // A user session with the new token, keeping the cookie name and CSRF
  // value; an integration key is dropped.
  void SetToken(std::string session_token);

 private:
  Status Request(const task::Context& ctx, std::string_view method, std::string_view path, const OrderedJson* body,
                 const DataDecoder& out, const RequestOptions* options);
  const httpclient::Client& GetHTTPClient();
};

// With an API key an integration session (the token is ignored), else a user
// session. BaseURL is the normalised address with one more trailing "/" cut.
// Never fails.
Result<Client> NewClient(std::string_view base_url, std::string session_token, std::string api_key,
                         std::string_view cookie_name, std::string_view csrf_value);
// The client of an account: its host made an API base ("https://api" for an
// empty host) and its session token. Never fails.
Result<Client> InitClient(std::string_view host, std::string session_token, std::string_view cookie_name);

// The shared client in the command context.
struct apiClientKey {
  using Value = Client;
};
cmdline::CommandContext WithAPIClient(const cmdline::CommandContext& ctx, std::shared_ptr<Client> client);
// The stored client, or nullptr.
std::shared_ptr<Client> ClientFromContext(const cmdline::CommandContext& ctx);
// The stored client; without one the process stops with the internal fault
// "apiClient not present in context".
std::shared_ptr<Client> FromContext(const cmdline::CommandContext& ctx);

}  // namespace korvel::cli::api
