#include "lib/netstack/checksum.h"

namespace korvel::netstack {

uint32_t ChecksumAdd(uint32_t sum, std::span<const uint8_t> data) {
  uint64_t acc = sum;
  size_t i = 0;
  for (; i + 1 < data.size(); i += 2) acc += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (i < data.size()) acc += static_cast<uint32_t>(data[i] << 8);
  while (acc >> 32) acc = (acc & 0xffffffff) + (acc >> 32);
  return static_cast<uint32_t>(acc);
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
