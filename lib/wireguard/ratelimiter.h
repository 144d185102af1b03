// Per-source token buckets for handshake initiations under load.
#pragma once

#include <array>
#include <mutex>
#include <unordered_map>

#include "lib/wireguard/clock.h"
#include "lib/wireguard/netip.h"

namespace korvel::wireguard {

// Allows each source 20 initiations per second with a burst of 5; IPv6
// sources are counted per /64. Thread-safe.
class RateLimiter {
 public:
  bool Allow(const IpAddress& source, Clock::TimePoint now);

 private:
  struct Bucket {
    Clock::TimePoint last;
    Clock::Duration tokens;
  };
  struct KeyHash {
    size_t operator()(const std::array<uint8_t, 9>& key) const;
  };

  std::mutex mu_;  // guards buckets_, last_sweep_; leaf lock
  std::unordered_map<std::array<uint8_t, 9>, Bucket, KeyHash> buckets_;
  Clock::TimePoint last_sweep_{};
};

}  // namespace korvel::wireguard
