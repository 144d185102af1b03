/*
 * Finds the destination port from the IP version and header length alone.
 */
#include "engine/internal/util/packet.h"

namespace korvel::engine::internal::util {

std::optional<uint16_t> GetDestPort(std::span<const uint8_t> packet) {
  if (packet.size() < 20) return std::nullopt;
  size_t offset;
  switch (packet[0] >> 4) {
    // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
    case 4: offset = static_cast<size_t>(packet[0] & 0x0f) * 4; break;
    case 6: offset = 40; break;
    default: return std::nullopt;
  }
  if (packet.size() < offset + 4) return std::nullopt;
  return static_cast<uint16_t>(packet[offset + 2] << 8 | packet[offset + 3]);
}

}  // namespace korvel::engine::internal::util
