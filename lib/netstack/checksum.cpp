#include "lib/netstack/checksum.h"

#include <algorithm>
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
// native 16-bit words are summed into 32 lanes of 32 bits, which a block of
// 65536 words cannot overflow, so the loop has no carry checks and the
// compiler turns it into plain vector adds; the folded result is swapped to
// big-endian once. Packets at line rate are summed several times each (split,
// checked, joined), so the wide clones are worth their dispatch. Not under
// the race detector: the loader runs the clones' resolver before the
// detector's runtime is set up, and the instrumented resolver crashes there.
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#endif
uint32_t ChecksumAdd(uint32_t sum, std::span<const uint8_t> data) {
  constexpr size_t kLanes = 32;
  constexpr size_t kBlockWords = 65536;
  const size_t words = data.size() / 2;
  const size_t vector_words = words / kLanes * kLanes;
  uint64_t acc = 0;
  size_t word = 0;
  while (word < vector_words) {
    const size_t end = std::min(vector_words, word + kBlockWords);
    uint32_t lanes[kLanes] = {};
    for (; word < end; word += kLanes) {
      for (size_t k = 0; k < kLanes; ++k) {
        uint16_t half;
        std::memcpy(&half, data.data() + 2 * (word + k), sizeof half);
        lanes[k] += half;
      }
    }
    for (uint32_t lane : lanes) acc += lane;
  }
  for (; word < words; ++word) {
    uint16_t half;
    std::memcpy(&half, data.data() + 2 * word, sizeof half);
    acc += half;
  }
  const uint32_t native = Fold16(acc);
  uint32_t big = native;
  if constexpr (std::endian::native == std::endian::little) big = ((native & 0xff) << 8) | (native >> 8);
  uint64_t total = uint64_t{sum} + big;
  if (data.size() % 2) total += static_cast<uint32_t>(data.back() << 8);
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
