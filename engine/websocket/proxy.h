// Which HTTP proxy, if any, the websocket dial goes through: the usual
// environment variables, as HTTP clients read them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/websocket/transport.h"
#include "lib/errors/errors.h"

namespace korvel::engine::websocket::internal {

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// getenv.
EnvLookup ProcessEnvironment();

// HTTPS_PROXY/https_proxy for TLS, HTTP_PROXY/http_proxy otherwise, unless
// NO_PROXY/no_proxy names the host or the host is localhost or a loopback
// address. A proxy address without a scheme means "http"; its user and
// password become a basic Proxy-Authorization. Only "http" proxies are spoken.
Result<std::optional<ProxyTarget>> ProxyFor(bool tls, std::string_view host, std::string_view port,
                                            const EnvLookup& env);

}  // namespace korvel::engine::websocket::internal
