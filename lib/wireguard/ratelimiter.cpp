/*
 * Counts tokens as time, so a bucket refills by adding the time elapsed since its source's last
 * packet.
 */
#include "lib/wireguard/ratelimiter.h"

#include <algorithm>
#include <cstring>

namespace korvel::wireguard {
namespace {

constexpr auto kPacketCost = std::chrono::milliseconds(1000) / 20;
constexpr auto kMaxTokens = kPacketCost * 5;
constexpr auto kSweepInterval = std::chrono::seconds(1);

}  // namespace

size_t RateLimiter::KeyHash::operator()(const std::array<uint8_t, 9>& key) const {
  uint64_t h = 1469598103934665603ULL;
  for (uint8_t b : key) h = (h ^ b) * 1099511628211ULL;
  return h;
}

bool RateLimiter::Allow(const IpAddress& source, Clock::TimePoint now) {
  std::array<uint8_t, 9> key{};
  const IpAddress ip = source.Unmap();
  // The family byte keeps an IPv4 address apart from an IPv6 prefix with the same bytes.
  key[0] = ip.IsV4() ? 4 : 6;
  auto bytes = ip.Bytes();
  std::memcpy(key.data() + 1, bytes.data(), std::min<size_t>(bytes.size(), 8));

  std::lock_guard lock(mu_);
  if (now - last_sweep_ >= kSweepInterval) {
    // An empty bucket refills in 250 ms, so one idle for a second is full and erasing it changes
    // no verdict.
    std::erase_if(buckets_, [&](const auto& entry) { return now - entry.second.last >= kSweepInterval; });
    last_sweep_ = now;
  }
  auto [it, fresh] = buckets_.try_emplace(key, Bucket{now, kMaxTokens - kPacketCost});
  if (fresh) return true;
  Bucket& bucket = it->second;
  // Refused packets keep their refill: from empty, one after 30 ms fails, another 20 ms later has
  // 50 ms and passes.
  bucket.tokens = std::min<Clock::Duration>(bucket.tokens + (now - bucket.last), kMaxTokens);
  bucket.last = now;
  if (bucket.tokens >= kPacketCost) {
    bucket.tokens -= kPacketCost;
    return true;
  }
  return false;
}

}  // namespace korvel::wireguard
