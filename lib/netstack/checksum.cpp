#include "lib/netstack/checksum.h"

#include <bit>
#include <cstring>

namespace korvel::netstack {

namespace {

uint32_t Fold16(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint32_t>(sum);
}

}  // namespace

// The one's complement sum does not depend on byte order (RFC 1071 2.(B)):
// native 32-bit words are summed into a 64-bit total, which cannot overflow
// for any IP packet and leaves the loop free of carry checks (so the compiler
// vectorises it), and the folded result is swapped to big-endian once, so
// packets at line rate cost little.
uint32_t ChecksumAdd(uint32_t sum, std::span<const uint8_t> data) {
  uint64_t acc = 0;
  size_t i = 0;
  for (; i + 4 <= data.size(); i += 4) {
    uint32_t word;
    std::memcpy(&word, data.data() + i, sizeof word);
    acc += word;
  }
  uint32_t native = Fold16((acc & 0xffffffff) + (acc >> 32));
  uint64_t tail = 0;
  for (; i + 1 < data.size(); i += 2) {
    uint16_t half;
    std::memcpy(&half, data.data() + i, sizeof half);
    tail += half;
  }
  native = Fold16(uint64_t{native} + tail);
  uint32_t big = native;
  if constexpr (std::endian::native == std::endian::little) big = ((native & 0xff) << 8) | (native >> 8);
  uint64_t total = uint64_t{sum} + big;
  if (i < data.size()) total += static_cast<uint32_t>(data[i] << 8);
  while (total >> 32) total = (total & 0xffffffff) + (total >> 32);
  return static_cast<uint32_t>(total);
}

uint16_t ChecksumFinish(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

uint16_t Checksum(std::span<const uint8_t> data) { return ChecksumFinish(ChecksumAdd(0, data)); }

uint32_t PseudoHeaderSum(const Address& source, const Address& destination, uint8_t protocol,
                         uint32_t length) {
  uint32_t sum = ChecksumAdd(0, source.Bytes());
  sum = ChecksumAdd(sum, destination.Bytes());
  uint64_t acc = uint64_t{sum} + protocol + (length >> 16) + (length & 0xffff);
  while (acc >> 32) acc = (acc & 0xffffffff) + (acc >> 32);
  return static_cast<uint32_t>(acc);
}

}  // namespace korvel::netstack
