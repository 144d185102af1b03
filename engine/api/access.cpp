/*
 * Decides whether a request may go on to its route. CheckAccess branches on the kind of socket the
 * peer came through. On a unix socket the peer's uid decides and the token is never looked at,
 * while on TCP the token decides.
 */
#include "engine/api/access.h"

#include <openssl/crypto.h>

namespace korvel::engine::api {
namespace {

bool TokenMatches(const std::string& authorization, const std::string& token) {
  static constexpr std::string_view kScheme = "Bearer ";
  // The lengths must agree first, because CRYPTO_memcmp reads token.size() bytes from both sides;
  // a 64-character token needs a header of 7 + 64 = 71 characters.
  if (authorization.size() != kScheme.size() + token.size()) return false;
  if (authorization.compare(0, kScheme.size(), kScheme) != 0) return false;
  return CRYPTO_memcmp(authorization.data() + kScheme.size(), token.data(), token.size()) == 0;
}

}  // namespace

bool IsTrustedPeer(const AccessPolicy& policy, const PeerIdentity& peer) {
  return peer.unix_socket && peer.uid && (*peer.uid == 0 || *peer.uid == policy.owner_uid);
}

std::optional<HttpResponse> CheckAccess(const AccessPolicy& policy, const HttpRequest& request) {
  if (request.peer.unix_socket) {
    if (IsTrustedPeer(policy, request.peer) || (request.method == "GET" && request.path == "/health")) {
      return std::nullopt;
    }
    return ErrorReply(403, "forbidden");
  }
  if (request.path == "/health") return std::nullopt;
  // No token set is a listener started wrongly: it must not open every route.
  if (!policy.token.empty() && TokenMatches(request.authorization, policy.token)) return std::nullopt;
  HttpResponse refusal = ErrorReply(401, "unauthorized");
  refusal.headers.emplace_back("WWW-Authenticate", "Bearer");
  return refusal;
}

}  // namespace korvel::engine::api
