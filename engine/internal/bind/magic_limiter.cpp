/*
 * Decides whether one more magic answer may go out, using token buckets that no timer fills: each
 * is topped up for the time passed when it is next looked at. Allow holds the mutex throughout and
 * charges the total and the source's bucket together or not at all. When the table is full, it
 * first sweeps out sources whose buckets have refilled.
 */
#include "engine/internal/bind/magic_limiter.h"

#include <algorithm>
#include <string_view>

namespace korvel::engine::internal::bind {

MagicReplyLimiter::MagicReplyLimiter(MagicReplyLimits limits) : limits_(limits) {
  total_.tokens = limits_.total_burst;
}

size_t MagicReplyLimiter::AddressHash::operator()(const Address& address) const {
  return std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(address.data()), address.size()));
}

void MagicReplyLimiter::Refill(Bucket& bucket, double perSecond, double burst,
                               Clock::time_point now) {
  // The time is read before the lock is taken, so an earlier one can arrive late; moving updated
  // back would credit the same interval twice.
  if (now <= bucket.updated) return;
  double seconds = std::chrono::duration<double>(now - bucket.updated).count();
  bucket.tokens = std::min(burst, bucket.tokens + seconds * perSecond);
  bucket.updated = now;
}

void MagicReplyLimiter::ForgetIdleLocked(Clock::time_point now) {
  // At most one sweep a second, so a flood from many spoofed sources costs a
  // lookup per datagram, not a walk over the table.
  if (now - lastSweep_ < std::chrono::seconds(1)) return;
  lastSweep_ = now;
  // A bucket that has refilled completely holds no memory of the source.
  for (auto it = sources_.begin(); it != sources_.end();) {
    Refill(it->second, limits_.per_source_per_second, limits_.per_source_burst, now);
    it = it->second.tokens >= limits_.per_source_burst ? sources_.erase(it) : std::next(it);
  }
}

bool MagicReplyLimiter::Allow(const Address& source, Clock::time_point now) {
  std::lock_guard lock(mu_);
  Refill(total_, limits_.total_per_second, limits_.total_burst, now);
  // Checked before the lookup, so an exhausted total adds no source to the table.
  if (total_.tokens < 1) return false;

  auto it = sources_.find(source);
  if (it == sources_.end()) {
    if (sources_.size() >= limits_.max_sources) ForgetIdleLocked(now);
    if (sources_.size() >= limits_.max_sources) return false;
    it = sources_.emplace(source, Bucket{limits_.per_source_burst, now}).first;
  } else {
    Refill(it->second, limits_.per_source_per_second, limits_.per_source_burst, now);
  }
  // Nothing is taken until both buckets hold a whole token, so a source over its rate does not
  // drain the total.
  if (it->second.tokens < 1) return false;
  it->second.tokens -= 1;
  total_.tokens -= 1;
  return true;
}

}  // namespace korvel::engine::internal::bind
