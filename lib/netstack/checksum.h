// The Internet checksum (RFC 1071) in parts, so headers and payloads can be summed apart.
#pragma once

#include <cstdint>
#include <span>

#include "lib/netstack/address.h"

namespace korvel::netstack {

// Adds the 16-bit big-endian words of data to a running sum. Only the last part
// of a checksummed run may have an odd length (its last byte is padded with zero).
uint32_t ChecksumAdd(uint32_t sum, std::span<const uint8_t> data);
// Folds the carries and returns the one's complement, ready to store.
uint16_t ChecksumFinish(uint32_t sum);
uint16_t Checksum(std::span<const uint8_t> data);
// The sum of the pseudo-header of UDP/TCP over IPv4 (RFC 768) or IPv6 (RFC 8200 8.1).
uint32_t PseudoHeaderSum(const Address& source, const Address& destination, uint8_t protocol,
                         uint32_t length);

}  // namespace korvel::netstack
