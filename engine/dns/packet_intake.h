// The DNS proxy's packet intake: which packets to the proxy address it takes.
#pragma once

#include <span>

#include "lib/netstack/link_endpoint.h"

namespace korvel::engine::dns {

// IPv4 UDP to port 53 goes into the stack behind link and is taken; TCP, other
// ports and fragments (which the stack cannot take) are left on the middle
// device's normal path.
bool TakeDNSPacket(netstack::LinkEndpoint& link, std::span<const uint8_t> packet);

}  // namespace korvel::engine::dns
