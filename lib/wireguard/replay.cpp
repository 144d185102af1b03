#include "lib/wireguard/replay.h"

#include <algorithm>

namespace korvel::wireguard {

void ReplayFilter::Reset() {
  top_ = 0;
  any_ = false;
  ring_.fill(0);
}

bool ReplayFilter::ValidateCounter(uint64_t counter, uint64_t limit) {
  if (counter >= limit) return false;
  const uint64_t block = counter / kBlockBits;
  if (!any_ || counter > top_) {
    // The window slides up: the blocks it enters start empty. The ring keeps
    // the newest kRingBlocks blocks, so a counter less than kWindowSize below
    // the top always has its block still in the ring.
    const uint64_t entering = any_ ? std::min(block - top_ / kBlockBits, kRingBlocks) : kRingBlocks;
    for (uint64_t i = 0; i < entering; ++i) ring_[(block - i) % kRingBlocks] = 0;
    top_ = counter;
    any_ = true;
  } else if (top_ - counter >= kWindowSize) {
    return false;
  }
  const uint64_t bit = uint64_t{1} << (counter % kBlockBits);
  uint64_t& word = ring_[block % kRingBlocks];
  if (word & bit) return false;
  word |= bit;
  return true;
}

}  // namespace korvel::wireguard
