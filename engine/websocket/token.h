// The control token: what the server answers to POST "/api/client/token" and
// how the client asks for it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "engine/websocket/transport.h"
#include "lib/errors/errors.h"
#include "lib/json/json.h"
#include "lib/task/context.h"

namespace korvel::engine::websocket {

struct ExitNode {
  std::string Endpoint;
  std::uint16_t RelayPort = 0;  // 0 when the server gives none
  std::string PublicKey;
  std::vector<std::int64_t> SiteIds;

  bool operator==(const ExitNode&) const = default;
};
void to_json(nlohmann::json& out, const ExitNode& node);

struct TokenResponse {
  struct TokenData {
    std::string Token;
    std::vector<ExitNode> ExitNodes;
    std::string ServerVersion;  // not used
  };
  std::int64_t Code = 0;
  TokenData Data;
  std::string Message;
};
// A member of the wrong type is an error naming its key path in the reply
// ("data.exitNodes[0].relayPort: expected an integer from 0 to 65535, ...").
Status DecodeTokenResponse(const ::korvel::json::OrderedJson& value, TokenResponse& response);

// The server refused the device's credentials or token.
struct AuthError {
  int StatusCode = 0;
  std::string Message;

  // "authentication error (status %d): %s", with ErrorCode::kUnauthorized.
  Error ToError() const;
};

namespace internal {

struct TokenRequest {
  std::string base_url;
  std::string id;
  std::string secret;
  std::string user_token;
  TlsSettings tls;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

struct TokenGrant {
  std::string token;
  std::vector<ExitNode> exit_nodes;
};

struct TokenFailure {
  Error error;
  std::optional<AuthError> auth;  // set for 401 and 403
};

// One token request. Succeeds only with status 200, a body that decodes, code 0
// and a token that is not empty.
std::expected<TokenGrant, TokenFailure> GetToken(const task::Context& ctx, const TokenRequest& request);

}  // namespace internal
}  // namespace korvel::engine::websocket
