// Destination-address rules of the middle device, and the packet tests it makes
// before offering a packet to them.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "lib/netstack/address.h"

namespace korvel::engine::device {

// Gets one packet, IP header first, as a view valid only during the call; may
// rewrite it in place (same length). Returns true when it consumed the packet.
// Runs on the thread of Read or Write, several at once, without a lock of the
// middle device held (so it may add or remove rules).
using PacketHandler = std::function<bool(std::span<uint8_t> packet)>;

struct FilterRule {
  netstack::Address DestIP;
  PacketHandler Handler;
};

using RuleList = std::vector<FilterRule>;

// The IPv4 destination (bytes 16-19) of a packet of at least 20 bytes with version
// 4, or the IPv6 destination (bytes 24-39) of one of at least 40 bytes with version
// 6; nullopt otherwise.
std::optional<netstack::Address> PacketDestination(std::span<const uint8_t> packet);

// A magic test request or response of the shared UDP socket that ended up inside
// the tunnel: UDP with a payload of at least 23 bytes starting with one of the two
// markers (IPv6 extension headers are not followed).
bool IsLeakedMagicPacket(std::span<const uint8_t> packet);

// Offers the packet to each rule of its destination, in list order, until one
// consumes it. The destination is read once, before the first rule runs.
bool ConsumedByRules(const RuleList& rules, std::span<uint8_t> packet);

}  // namespace korvel::engine::device
