// The sliding-window replay filter of a session's receive counters.
#pragma once

#include <array>
#include <cstdint>

namespace korvel::wireguard {

// Accepts each counter at most once, and only counters within kWindowSize
// below the highest one seen. Not thread-safe: the receiving side checks a
// session's counters on one thread, in order, after authentication.
class ReplayFilter {
 public:
  static constexpr uint64_t kBlockBits = 64;
  static constexpr uint64_t kRingBlocks = 128;
  static constexpr uint64_t kWindowSize = (kRingBlocks - 1) * kBlockBits;  // 8128

  void Reset();
  // True (and the counter is recorded) when counter is new, inside the window
  // and below limit.
  bool ValidateCounter(uint64_t counter, uint64_t limit);

 private:
  uint64_t top_ = 0;  // highest counter accepted, when any_
  bool any_ = false;
  std::array<uint64_t, kRingBlocks> ring_{};
};

}  // namespace korvel::wireguard
