/*
 * Checks the three bounds of the limiter: the source's bucket, the shared total and the table
 * size. Each test reads the clock once and passes in instants offset from it, so an hour goes by
 * without sleeping. Limits a test leaves out keep their defaults, which are high enough not to
 * decide the result.
 */
#include "engine/internal/bind/magic_limiter.h"

#include <gtest/gtest.h>

namespace korvel::engine::internal::bind {
namespace {

using Clock = MagicReplyLimiter::Clock;
using namespace std::chrono_literals;

MagicReplyLimiter::Address Source(uint8_t last) {
  MagicReplyLimiter::Address address{};
  address[10] = address[11] = 0xff;
  address[12] = 192;
  address[15] = last;
  return address;
}

// All tries share one instant, so nothing refills between them and the result is the number of
// whole tokens on hand.
int CountAllowed(MagicReplyLimiter& limiter, const MagicReplyLimiter::Address& source, int tries,
                 Clock::time_point now) {
  int allowed = 0;
  for (int i = 0; i < tries; ++i) allowed += limiter.Allow(source, now);
  return allowed;
}

TEST(MagicReplyLimiterTest, PerSourceBurstThenRate) {
  MagicReplyLimiter limiter({.per_source_per_second = 10, .per_source_burst = 5});
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(CountAllowed(limiter, Source(1), 20, start), 5);
  EXPECT_EQ(CountAllowed(limiter, Source(2), 20, start), 5) << "another source has its own bucket";
  EXPECT_EQ(CountAllowed(limiter, Source(1), 20, start + 300ms), 3) << "10 per second refill";
  EXPECT_EQ(CountAllowed(limiter, Source(1), 20, start + 1h), 5) << "never more than the burst";
}

TEST(MagicReplyLimiterTest, TotalCapsAllSources) {
  MagicReplyLimiter limiter({.per_source_burst = 5, .total_per_second = 4, .total_burst = 8});
  const Clock::time_point start = Clock::now();
  int allowed = 0;
  for (uint8_t s = 0; s < 10; ++s) allowed += CountAllowed(limiter, Source(s), 5, start);
  EXPECT_EQ(allowed, 8);
  allowed = 0;
  // One second adds 4 tokens to the total; source 0 has refilled to 5 and takes all 4, so the
  // others get nothing.
  for (uint8_t s = 0; s < 10; ++s) allowed += CountAllowed(limiter, Source(s), 5, start + 1s);
  EXPECT_EQ(allowed, 4);
}

TEST(MagicReplyLimiterTest, FullTableForgetsIdleSourcesOnly) {
  MagicReplyLimiter limiter({.per_source_per_second = 1, .per_source_burst = 2, .max_sources = 2});
  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(limiter.Allow(Source(1), start));
  EXPECT_TRUE(limiter.Allow(Source(2), start));
  // Sources 1 and 2 still hold 1 of 2 tokens here, so the sweep keeps both.
  EXPECT_FALSE(limiter.Allow(Source(3), start)) << "table full of active sources";
  // After two seconds both buckets are full again, so they are forgotten.
  EXPECT_TRUE(limiter.Allow(Source(3), start + 2s));
}

}  // namespace
}  // namespace korvel::engine::internal::bind
