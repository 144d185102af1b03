// Resolving the endpoints the engine sends to: "host:port" in, "address:port" out.
#pragma once

#include <string>
#include <vector>

#include "engine/internal/util/dns_query.h"
#include "lib/errors/errors.h"

namespace korvel::engine::internal::util {

// Resolves the host of `address` ("https://" or "http://" and one final "/"
// are dropped) through the given DNS servers, in order, over UDP; with no
// servers through the system resolver. A literal address comes back in
// canonical form without a lookup. The port is kept: "1.2.3.4:443",
// "[2001:db8::1]:443"; an IPv4 answer is preferred. Never an empty text on
// success. A server without a port is asked on port 53.
Result<std::string> ResolveDomainUpstream(const std::string& address, const std::vector<std::string>& servers,
                                          const LookupOptions& options = {});

// As ResolveDomainUpstream with the system resolver.
Result<std::string> ResolveDomain(const std::string& address);

}  // namespace korvel::engine::internal::util
