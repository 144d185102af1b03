// Rate limits for answering magic test requests.
//
// Requests are answered for every sender, since remote testers come through
// NAT mappings nobody can predict, so the answers are capped instead: per
// source address and in total, each a token bucket. An answer is never larger
// than the request, so the socket cannot amplify a spoofed flood; the caps
// bound how much it reflects at all.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace korvel::engine::internal::bind {

struct MagicReplyLimits {
  double per_source_per_second = 10;
  double per_source_burst = 20;
  double total_per_second = 500;
  double total_burst = 1000;
  // Sources remembered at once; when full, idle ones are forgotten first and a
  // new source beyond that is not answered.
  size_t max_sources = 4096;
};

class MagicReplyLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  // An IPv6 address, or an IPv4 address in its IPv4-mapped IPv6 form.
  using Address = std::array<uint8_t, 16>;

  explicit MagicReplyLimiter(MagicReplyLimits limits = {});

  // True when one more answer to the source may be sent now; takes a token
  // from the source's bucket and from the total when it does.
  bool Allow(const Address& source, Clock::time_point now);

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point updated;
  };
  struct AddressHash {
    size_t operator()(const Address& address) const;
  };

  static void Refill(Bucket& bucket, double perSecond, double burst, Clock::time_point now);
  void ForgetIdleLocked(Clock::time_point now);

  const MagicReplyLimits limits_;
  std::mutex mu_;  // guards total_, sources_ and lastSweep_; leaf lock
  Bucket total_;
  Clock::time_point lastSweep_;
  std::unordered_map<Address, Bucket, AddressHash> sources_;
};

}  // namespace korvel::engine::internal::bind
