// The two addresses the client derives from the server's base address.
#pragma once

#include <string>
#include <string_view>

#include "engine/websocket/transport.h"
#include "lib/errors/errors.h"

namespace korvel::engine::websocket::internal {

// The token endpoint: the base address, normalised and without trailing "/",
// followed by "/api/client/token". A path prefix of the base stays in front.
Result<std::string> TokenURL(std::string_view base_url);

// The websocket endpoint "/api/ws" on the base address's host and port: "ws"
// for an "http" base, "wss" for every other scheme. The query carries the
// token, so the result must never be logged.
Result<DialTarget> WebSocketTarget(std::string_view base_url, std::string_view token, std::string_view client_type,
                                   std::string_view user_token);

}  // namespace korvel::engine::websocket::internal
