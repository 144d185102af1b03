// Values the engine and the commands must agree on when they speak to the
// control server and the portal. Header only: including it needs no link.
#pragma once

#include <string_view>

namespace korvel::engine::api {

// The anti-forgery marker sent as "X-CSRF-Token" by the engine's token
// request and by the portal API client.
inline constexpr std::string_view kCSRFMarker = "korvel-csrf-token";

}  // namespace korvel::engine::api
