/*
 * Classifies single packets from their raw bytes, keeping no state of its own. The middle device
 * first drops leaked magic packets, then hands the others to ConsumedByRules, which uses
 * PacketDestination to choose the handlers to run.
 */
#include "engine/device/filter_rule.h"

#include <algorithm>

#include "engine/internal/bind/shared_bind.h"

namespace korvel::engine::device {
namespace {

constexpr size_t kUDPHeader = 8;
constexpr uint8_t kUDPProtocol = 17;

bool StartsWithMarker(std::span<const uint8_t> payload) {
  using internal::bind::kMagicPacketSize;
  if (payload.size() < kMagicPacketSize) return false;
  auto starts = [&](std::string_view marker) {
    return std::equal(marker.begin(), marker.end(), payload.begin());
  };
  return starts(internal::bind::kMagicRequestMarker) || starts(internal::bind::kMagicResponseMarker);
}

}  // namespace

std::optional<netstack::Address> PacketDestination(std::span<const uint8_t> packet) {
  if (packet.size() >= 20 && packet[0] >> 4 == 4) return netstack::Address::FromBytes(packet.subspan(16, 4));
  if (packet.size() >= 40 && packet[0] >> 4 == 6) return netstack::Address::FromBytes(packet.subspan(24, 16));
  return std::nullopt;
}

bool IsLeakedMagicPacket(std::span<const uint8_t> packet) {
  if (packet.size() < 20) return false;
  switch (packet[0] >> 4) {
    case 4: {
      size_t header = static_cast<size_t>(packet[0] & 0x0f) * 4;
      // The low four bits count words of 4 bytes: 0x45 gives 20, while 0x44 gives 16 and is
      // refused.
      if (header < 20 || packet.size() < header + kUDPHeader || packet[9] != kUDPProtocol) return false;
      return StartsWithMarker(packet.subspan(header + kUDPHeader));
    }
    case 6:
      // 40 bytes of fixed IPv6 header plus 8 of UDP.
      if (packet.size() < 48 || packet[6] != kUDPProtocol) return false;
      return StartsWithMarker(packet.subspan(48));
    default:
      return false;
  }
}

bool ConsumedByRules(const RuleList& rules, Direction path, std::span<uint8_t> packet) {
  if (rules.empty()) return false;
  auto destination = PacketDestination(packet);
  if (!destination) return false;
  for (const auto& rule : rules) {
    // The tests run left to right, so a handler is called only when both address and path match.
    // One that returns false leaves its rewrites for the next.
    if (rule.DestIP == *destination && Covers(rule.Paths, path) && rule.Handler(packet)) return true;
  }
  return false;
}

}  // namespace korvel::engine::device
