/*
 * Diverts unfragmented IPv4 UDP packets for port 53 into the netstack link and leaves others to
 * the caller.
 */
#include "engine/dns/packet_intake.h"

#include "engine/internal/util/packet.h"
#include "lib/netstack/packet.h"

namespace korvel::engine::dns {

bool TakeDNSPacket(netstack::LinkEndpoint& link, std::span<const uint8_t> packet) {
  constexpr uint16_t kDNSPort = 53;
  if (packet.size() < netstack::kIPv4MinimumHeaderSize || packet[0] >> 4 != 4 || (packet[0] & 0x0f) < 5) return false;
  // The mask drops the reserved and don't-fragment bits: 0x4000 passes, while 0x2000 (more
  // fragments) or a nonzero offset is refused.
  if (packet[9] != netstack::kProtocolUDP || (netstack::ReadBE16(packet, 6) & 0x3fff) != 0) return false;
  auto port = internal::util::GetDestPort(packet);
  if (!port || *port != kDNSPort) return false;
  link.InjectInbound(netstack::kIPv4Protocol, packet);
  return true;
}

}  // namespace korvel::engine::dns
