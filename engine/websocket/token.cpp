/*
 * Fetches a control token with one HTTP POST and turns the reply into either a grant or a failure.
 * GetToken runs the reply through a chain of checks (transport, HTTP status, JSON syntax, shape,
 * the server's own code, empty token), and the first that fails ends the request with its own
 * error. Decoding uses tables that pair a JSON key with a function filling one field, nested as
 * the reply is nested. The body of a refused request and the server's message have control
 * characters escaped before they reach a log line or an error text. No state is kept between
 * calls.
 */
#include "engine/websocket/token.h"

#include "engine/api/protocol.h"
#include "engine/internal/logger/logger.h"
#include "engine/internal/network/route_guard.h"
#include "engine/websocket/address.h"
#include "lib/http/http.h"
#include "lib/json/json.h"
#include "lib/jsondecode/jsondecode.h"
#include "lib/text/quote.h"

namespace korvel::engine::websocket {

namespace logger = engine::internal::logger;
using nlohmann::json;

// nlohmann::json finds this by argument-dependent lookup, so it must stay in ExitNode's namespace.
// The keys are the ones DecodeExitNode reads; change both together.
void to_json(json& out, const ExitNode& node) {
  out = json{{"endpoint", node.Endpoint},
             {"relayPort", node.RelayPort},
             {"publicKey", node.PublicKey},
             {"siteIds", node.SiteIds}};
}

namespace {

namespace jd = jsondecode;

Status DecodeExitNode(const ::korvel::json::OrderedJson& value, const jd::Location& at, ExitNode& node) {
  return jd::Object(value, at,
                    {{"endpoint", [&](auto& v, auto& in) { return jd::String(v, in, node.Endpoint); }},
                     {"relayPort", [&](auto& v, auto& in) { return jd::Uint16(v, in, node.RelayPort); }},
                     {"publicKey", [&](auto& v, auto& in) { return jd::String(v, in, node.PublicKey); }},
                     {"siteIds", [&](auto& v, auto& in) { return jd::List(v, in, node.SiteIds, jd::Int64Item); }}});
}

}  // namespace

// Fields are written straight into response while decoding, so after an error it may be partly
// filled; GetToken discards it then.
Status DecodeTokenResponse(const ::korvel::json::OrderedJson& value, TokenResponse& response) {
  TokenResponse::TokenData& data = response.Data;
  return jd::Object(
      value, {},
      {{"code", [&](auto& v, auto& in) { return jd::Int64(v, in, response.Code); }},
       {"message", [&](auto& v, auto& in) { return jd::String(v, in, response.Message); }},
       {"data", [&](auto& v, auto& in) {
          return jd::Object(
              v, in,
              {{"token", [&](auto& x, auto& at) { return jd::String(x, at, data.Token); }},
               {"exitNodes", [&](auto& x, auto& at) { return jd::List(x, at, data.ExitNodes, DecodeExitNode); }},
               {"serverVersion", [&](auto& x, auto& at) { return jd::String(x, at, data.ServerVersion); }}});
        }}});
}

Error AuthError::ToError() const {
  // The message is the server's: the error ends up in log lines on a terminal.
  return Error(fmt::format("authentication error (status {}): {}", StatusCode, text::EscapeControls(Message)),
               ErrorCode::kUnauthorized);
}

namespace internal {

std::expected<TokenGrant, TokenFailure> GetToken(const task::Context& ctx, const TokenRequest& request) {
  // Every failure leaves through here; auth stays empty unless the caller passes one.
  auto fail = [](Error error, std::optional<AuthError> auth = std::nullopt) {
    return std::unexpected(TokenFailure{std::move(error), std::move(auth)});
  };
  auto url = TokenURL(request.base_url);
  if (!url) return fail(url.error());

  http::Request post;
  post.method = "POST";
  post.url = *url;
  post.body = ::korvel::json::Dump(::korvel::json::OrderedJson{
      {"clientId", request.id}, {"secret", request.secret}, {"userToken", request.user_token}});
  post.headers = {{"Content-Type", "application/json"}, {"X-CSRF-Token", std::string(api::kCSRFMarker)}};
  post.connect_timeout = request.connect_timeout;
  post.timeout = request.timeout;
  post.verify_tls = !request.tls.skip_verify;
  post.ca_file = request.tls.ca_file;
  // 16u << 20 is 16 * 1,048,576 = 16,777,216, the cap on the reply body.
  post.max_body = 16u << 20;
  post.check_address = engine::internal::network::CheckDestination;  // never through the tunnel
  if (request.tls.skip_verify) {
    logger::Debug("websocket: TLS certificate verification disabled via SKIP_TLS_VERIFY environment variable");
    logger::Warn("websocket: Requesting a token without verifying the server's TLS certificate (SKIP_TLS_VERIFY)");
  }
  logger::Debug("websocket: Requesting token from {}", post.url);

  auto reply = http::Do(ctx, post);
  if (!reply) return fail(Wrap(reply.error(), "failed to request new token"));

  // Only 200 goes on to decoding; another success status such as 204 is a failure too.
  if (reply->status != 200) {
    const std::string shown = text::EscapeControls(reply->body);
    logger::Error("websocket: Failed to get token with status code: {}, body: {}", reply->status, shown);
    // These two also fill auth, so a caller can tell refused credentials from, say, a 500, which
    // carries only the error.
    if (reply->status == 401 || reply->status == 403) {
      // The body is stored unescaped because ToError escapes it when building the text; passing
      // shown would escape it twice.
      AuthError auth{static_cast<int>(reply->status), reply->body};
      return fail(auth.ToError(), auth);
    }
    return fail(Errorf("failed to get token with status code: {}, body: {}", reply->status, shown));
  }

  TokenResponse response;
  auto document = ::korvel::json::Parse(reply->body);
  // Invalid JSON and valid JSON of the wrong shape end in the same Status, so both take the one
  // error path below.
  Status decoded = document ? DecodeTokenResponse(*document, response) : Status(Fail(document.error()));
  if (!decoded) {
    logger::Error("websocket: Failed to decode token response.");
    return fail(Wrap(decoded.error(), "failed to decode token response"));
  }
  // The body has a code of its own beside the HTTP status: a 200 reply with code 5 fails here.
  if (response.Code != 0) return fail(Errorf("failed to get token: {}", text::EscapeControls(response.Message)));
  if (response.Data.Token.empty()) return fail(Error("received empty token from server"));
  // Logged before the return, whose move takes the exit nodes out of response.
  logger::Debug("websocket: Received token with {} exit node(s)", response.Data.ExitNodes.size());
  return TokenGrant{std::move(response.Data.Token), std::move(response.Data.ExitNodes)};
}

}  // namespace internal
}  // namespace korvel::engine::websocket
