// The two addresses the client derives from the server's base address.
#pragma once

#include <string>
#include <string_view>

#include "engine/websocket/transport.h"
#include "lib/errors/errors.h"

namespace korvel::engine::websocket::internal {

// An absolute address split into the parts the client uses (any scheme).
struct UrlParts {
  std::string normalised;  // the whole address as the parser writes it back
  std::string scheme;      // lower case
  std::string user;        // decoded
  std::string password;    // decoded
  std::string host;        // without the brackets of an IPv6 address
  std::string port;        // empty when the address has none
};
Result<UrlParts> ParseUrl(std::string_view text);

// The token endpoint: the base address, normalised and without trailing "/",
// followed by "/api/client/token". A path prefix of the base stays in front.
Result<std::string> TokenURL(std::string_view base_url);

// The websocket endpoint "/api/ws" on the base address's host and port: "ws"
// for an "http" base, "wss" for every other scheme. The query carries the
// token, so the result must never be logged.
Result<DialTarget> WebSocketTarget(std::string_view base_url, std::string_view token, std::string_view client_type,
                                   std::string_view user_token);

}  // namespace korvel::engine::websocket::internal
