// Where the kernel would send a datagram: the route it picks for a
// destination, as `ip route get fibmatch` shows it (RTM_GETROUTE with
// RTM_F_FIB_MATCH), asked over rtnetlink in the calling thread's namespace.
#pragma once

#include <optional>

#include "lib/errors/errors.h"
#include "lib/netstack/address.h"

namespace korvel::engine::internal::network {

struct KernelRoute {
  netstack::Prefix destination;  // the matched route's, masked
  int link_index = 0;            // its output link; 0 when it names none (multipath)
};

// The route the kernel picks for destination; nullopt when it has none
// (unreachable). Errors are the kernel's or the socket's.
Result<std::optional<KernelRoute>> LookupRoute(const netstack::Address& destination);

}  // namespace korvel::engine::internal::network
