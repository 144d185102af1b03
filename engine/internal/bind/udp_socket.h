// Opening the UDP socket that SharedBind wraps.
#pragma once

#include <cstdint>

#include "lib/errors/errors.h"
#include "lib/fsutil/unique_fd.h"

namespace korvel::engine::internal::bind {

// Opens a non-blocking, close-on-exec UDP socket on every local address at
// port (0: the kernel picks one). With dual_stack the socket is IPv6 with
// IPv4 mapped in, falling back to IPv4 only when the host has no IPv6.
// Errors name the step, for the caller to wrap: "socket: ...",
// "listen udp [::]:N: address already in use".
Result<fsutil::UniqueFd> OpenUDPSocket(uint16_t port, bool dual_stack = true);

// The local port a socket is bound to.
Result<uint16_t> LocalPort(int fd);

}  // namespace korvel::engine::internal::bind
