#include "engine/websocket/token.h"

#include <stdexcept>

#include "engine/api/protocol.h"
#include "engine/internal/logger/logger.h"
#include "engine/websocket/address.h"
#include "lib/http/http.h"
#include "lib/json/json.h"

namespace korvel::engine::websocket {

namespace logger = engine::internal::logger;
using nlohmann::json;

void to_json(json& out, const ExitNode& node) {
  out = json{{"endpoint", node.Endpoint},
             {"relayPort", node.RelayPort},
             {"publicKey", node.PublicKey},
             {"siteIds", node.SiteIds}};
}

void from_json(const json& in, ExitNode& node) {
  node = ExitNode{};
  if (auto it = in.find("endpoint"); it != in.end() && !it->is_null()) it->get_to(node.Endpoint);
  if (auto it = in.find("relayPort"); it != in.end() && !it->is_null()) {
    const auto port = it->get<std::int64_t>();
    if (port < 0 || port > 65535) throw std::out_of_range(fmt::format("relayPort {} is not a port", port));
    node.RelayPort = static_cast<std::uint16_t>(port);
  }
  if (auto it = in.find("publicKey"); it != in.end() && !it->is_null()) it->get_to(node.PublicKey);
  if (auto it = in.find("siteIds"); it != in.end() && !it->is_null()) it->get_to(node.SiteIds);
}

void from_json(const json& in, TokenResponse& response) {
  response = TokenResponse{};
  if (auto it = in.find("code"); it != in.end() && !it->is_null()) it->get_to(response.Code);
  if (auto it = in.find("message"); it != in.end() && !it->is_null()) it->get_to(response.Message);
  if (auto data = in.find("data"); data != in.end() && !data->is_null()) {
    if (auto it = data->find("token"); it != data->end() && !it->is_null()) it->get_to(response.Data.Token);
    if (auto it = data->find("exitNodes"); it != data->end() && !it->is_null()) it->get_to(response.Data.ExitNodes);
    if (auto it = data->find("serverVersion"); it != data->end() && !it->is_null())
      it->get_to(response.Data.ServerVersion);
  }
}

Error AuthError::ToError() const {
  return Error(fmt::format("authentication error (status {}): {}", StatusCode, Message), ErrorCode::kUnauthorized);
}

namespace internal {

std::expected<TokenGrant, TokenFailure> GetToken(const task::Context& ctx, const TokenRequest& request) {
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
  post.max_body = 16u << 20;
  if (request.tls.skip_verify) {
    logger::Debug("websocket: TLS certificate verification disabled via SKIP_TLS_VERIFY environment variable");
    logger::Warn("websocket: Requesting a token without verifying the server's TLS certificate (SKIP_TLS_VERIFY)");
  }
  logger::Debug("websocket: Requesting token from {}", post.url);

  auto reply = http::Do(ctx, post);
  if (!reply) return fail(Wrap(reply.error(), "failed to request new token"));

  if (reply->status != 200) {
    logger::Error("websocket: Failed to get token with status code: {}, body: {}", reply->status, reply->body);
    if (reply->status == 401 || reply->status == 403) {
      AuthError auth{static_cast<int>(reply->status), reply->body};
      return fail(auth.ToError(), auth);
    }
    return fail(Errorf("failed to get token with status code: {}, body: {}", reply->status, reply->body));
  }

  TokenResponse response;
  Result<json> document = ::korvel::json::Parse<json>(reply->body);
  if (!document) {
    logger::Error("websocket: Failed to decode token response.");
    return fail(Wrap(document.error(), "failed to decode token response"));
  }
  try {
    document->get_to(response);
  } catch (const std::exception& e) {  // nlohmann's errors and a relay port out of range
    logger::Error("websocket: Failed to decode token response.");
    return fail(Wrap(Error(e.what()), "failed to decode token response"));
  }
  if (response.Code != 0) return fail(Errorf("failed to get token: {}", response.Message));
  if (response.Data.Token.empty()) return fail(Error("received empty token from server"));
  logger::Debug("websocket: Received token with {} exit node(s)", response.Data.ExitNodes.size());
  return TokenGrant{std::move(response.Data.Token), std::move(response.Data.ExitNodes)};
}

}  // namespace internal
}  // namespace korvel::engine::websocket
