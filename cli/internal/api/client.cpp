/*
 * Sends calls to the portal and turns each reply into a status or a decoded record. Get and Post
 * both lead to Request, which builds the address, checks the credential, sets the headers, sends
 * through the lazily made HTTP client and then unwraps the envelope. The factory functions and
 * setters only prepare BaseURL, Session and HTTPClient, which Request reads anew on each call, so
 * a change counts from the next call on. The last three functions put the shared client into a
 * command context and take it out again.
 */
#include "cli/internal/api/client.h"

#include <cstdio>
#include <cstdlib>

#include "cli/internal/api/error_response.h"
#include "cli/internal/api/url.h"

namespace korvel::cli::api {
namespace {

// Consulted only for a reply with an empty body; with a body, the envelope decides.
bool IsSuccessStatus(long status) { return status >= 200 && status <= 299; }

}  // namespace

Result<Client> NewClient(std::string_view base_url, std::string session_token, std::string api_key,
                         std::string_view cookie_name, std::string_view csrf_value) {
  Client client;
  if (!api_key.empty()) {
    client.Session = NewIntegrationAPIKeySession(std::move(api_key), cookie_name, csrf_value);
  } else {
    client.Session = NewUserClientSession(std::move(session_token), cookie_name, csrf_value);
  }
  client.BaseURL = CutOneSlash(NormalizeBaseURL(base_url));
  // Holds no inner client yet, so a caller can still change Timeout until the first call.
  client.HTTPClient = std::make_shared<HTTPClient>();
  return client;
}

Result<Client> InitClient(std::string_view host, std::string session_token, std::string_view cookie_name) {
  // The empty API key selects a user session, even when the token is empty too.
  auto client = NewClient(InitClientBaseURL(host), std::move(session_token), "",
                          cookie_name.empty() ? kDefaultSessionCookieName : cookie_name, kCSRFMarker);
  if (!client) return Fail(Wrap(client.error(), "failed to create API client"));
  return client;
}

Result<Client> Client::WithIntegrationAPIKey(std::string_view endpoint, std::string api_key) const {
  Client derived;
  derived.BaseURL = BuildAPIBaseURL(endpoint);
  derived.Session = NewIntegrationAPIKeySession(std::move(api_key), "", "");
  // Copied as they are: empty stays empty and is defaulted when sending.
  derived.Session.SessionCookieName = Session.SessionCookieName;
  derived.Session.CSRFToken = Session.CSRFToken;
  // The pointer is shared, so a changed Timeout or a reset of the inner client affects both
  // clients. If it is still null here, each client makes its own later.
  derived.HTTPClient = HTTPClient;
  derived.HealthTimeout = HealthTimeout;
  return derived;
}

void Client::SetBaseURL(std::string_view url) {
  if (url.empty()) return;
  std::string base(url);
  if (!base.starts_with("http://") && !base.starts_with("https://")) base = "https://" + base;
  BaseURL = CutOneSlash(std::move(base));
}

void Client::SetToken(std::string session_token) {
  // The right side is built in full before the assignment, so the old cookie name and CSRF value
  // can still be read from the session being replaced.
  Session = NewUserClientSession(std::move(session_token), Session.SessionCookieName, Session.CSRFToken);
}

const httpclient::Client& Client::GetHTTPClient() {
  if (HTTPClient == nullptr) HTTPClient = std::make_shared<api::HTTPClient>();
  if (!HTTPClient->Client) {
    // Timeout is read only when the inner client is made; a later change needs that client reset
    // first. Zero or a negative value means 30 seconds.
    const auto timeout = HTTPClient->Timeout.count() > 0 ? HTTPClient->Timeout : std::chrono::seconds(30);
    HTTPClient->Client = httpclient::New({httpclient::WithTimeout(timeout)});
  }
  return *HTTPClient->Client;
}

Status Client::Get(const task::Context& ctx, std::string_view path, const DataDecoder& out,
                   const RequestOptions* options) {
  return Request(ctx, "GET", path, nullptr, out, options);
}

Status Client::Post(const task::Context& ctx, std::string_view path, const OrderedJson* body,
                    const DataDecoder& out, const RequestOptions* options) {
  return Request(ctx, "POST", path, body, out, options);
}

Status Client::Request(const task::Context& ctx, std::string_view method, std::string_view path,
                       const OrderedJson* body, const DataDecoder& out, const RequestOptions* options) {
  // A named empty map lets both arms of the choice below be the same kind of object, so the query
  // is not copied.
  static const std::map<std::string, std::string> kNoQuery;
  auto url = BuildURL(BaseURL, path, options != nullptr ? options->Query : kNoQuery);
  if (!url) return Fail(Wrap(url.error(), "failed to build URL"));

  // Comes first so that a bad credential is reported in its own words before anything is sent.
  if (auto st = Session.CheckCredential(); !st) return Fail(Wrap(st.error(), "request failed"));
  http::Request request;
  request.method = std::string(method);
  request.url = *url;
  if (body != nullptr) request.body = json::Dump(*body);
  SetHeader(request.headers, "Content-Type", "application/json");
  SetHeader(request.headers, "Accept", "application/json");
  Session.ApplyToRequest(request);
  if (options != nullptr) {
    // Runs after the session has set its headers, so a caller's header wins over those as well as
    // over the defaults.
    for (const auto& [name, value] : options->Headers) SetHeader(request.headers, name, value);
  }
  // Has to follow the loop above, which can bring in new values.
  if (auto st = ValidateHeaderValues(request); !st) return Fail(Wrap(st.error(), "request failed"));

  auto response = GetHTTPClient().Do(ctx, request);
  if (!response) return Fail(Wrap(response.error(), "request failed"));

  if (response->body.empty()) {
    // A refusal without a body still reads by its status.
    if (!IsSuccessStatus(response->status)) {
      return Fail(CreateErrorResponse(APIResponse{}, response->status, GetDefaultErrorMessage).ToError());
    }
    // A 204 or an empty 200 is how portals answer a call that reads nothing
    // (logout); for one that reads data it would pass for an empty list.
    if (!out) return {};
    return Failf("the portal sent an empty reply (HTTP {})", response->status);
  }

  auto document = json::Parse(response->body, ctx);
  if (!document) return Fail(Wrap(document.error(), "failed to unmarshal response"));
  APIResponse envelope;
  if (auto st = Decode(*document, Location{}, envelope); !st) {
    return Fail(Wrap(st.error(), "failed to unmarshal response"));
  }
  // The HTTP status has no say here: code 0 under HTTP 500 succeeds, and code 401 under HTTP 200
  // is a refusal.
  if (!envelope.IsSuccess()) {
    return Fail(CreateErrorResponse(envelope, response->status, GetDefaultErrorMessage).ToError());
  }
  // Missing data is no error: the decoder is skipped and the caller's record stays as it was.
  if (out && envelope.Data) {
    if (auto st = out(*envelope.Data); !st) return Fail(Wrap(st.error(), "failed to unmarshal response data"));
  }
  return {};
}

cmdline::CommandContext WithAPIClient(const cmdline::CommandContext& ctx, std::shared_ptr<Client> client) {
  return ctx.WithValue<apiClientKey>(std::move(client));
}

std::shared_ptr<Client> ClientFromContext(const cmdline::CommandContext& ctx) { return ctx.Value<apiClientKey>(); }

std::shared_ptr<Client> FromContext(const cmdline::CommandContext& ctx) {
  std::shared_ptr<Client> client = ctx.Value<apiClientKey>();
  if (client == nullptr) {
    std::fputs("apiClient not present in context\n", stderr);
    std::abort();
  }
  return client;
}

}  // namespace korvel::cli::api
