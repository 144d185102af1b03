// Destination-address rules of the middle device, and the packet tests it makes
// before offering a packet to them.
#pragma once

#include <cstdint>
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

// The paths of the middle device a rule is offered packets on. Directions are
// those of the network: outbound packets come from the host and go into the
// tunnel (Read), inbound packets come from tunnel peers to the host (Write).
enum class Direction : uint8_t { kOutbound = 1, kInbound = 2, kBoth = kOutbound | kInbound };

// Whether a rule for the given directions sees a packet travelling in path.
constexpr bool Covers(Direction rule, Direction path) {
  return (static_cast<uint8_t>(rule) & static_cast<uint8_t>(path)) != 0;
}

// Names one rule for its removal; 0 names none.
using RuleHandle = uint64_t;

struct FilterRule {
  netstack::Address DestIP;
  PacketHandler Handler;
  Direction Paths = Direction::kBoth;
  RuleHandle Handle = 0;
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

// Offers the packet, travelling in path, to each rule of its destination that
// covers that path, in list order, until one consumes it. The destination is read
// once, before the first rule runs.
bool ConsumedByRules(const RuleList& rules, Direction path, std::span<uint8_t> packet);

}  // namespace korvel::engine::device
