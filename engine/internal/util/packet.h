// Reading a packet's destination port on the packet path.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace korvel::engine::internal::util {

// The destination port of a TCP or UDP packet of either IP version with a
// plain header (IPv6 extension headers are not followed; the protocol field is
// not looked at). Reads in place and allocates nothing; nullopt for a packet
// too short to hold one or of another version.
std::optional<uint16_t> GetDestPort(std::span<const uint8_t> packet);

}  // namespace korvel::engine::internal::util
