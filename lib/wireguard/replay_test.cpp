/*
 * Checks the replay filter with fixed counter sequences, with a reset, and with long random runs
 * compared against a set of all accepted counters. Every sequence and every random round starts on
 * a fresh filter; within one, the steps depend on the earlier ones, because each new highest
 * counter moves the window.
 */
#include "lib/wireguard/replay.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace korvel::wireguard {
namespace {

constexpr uint64_t kLimit = UINT64_MAX - (uint64_t{1} << 13);
constexpr uint64_t kWindow = ReplayFilter::kWindowSize;

TEST(ReplayFilterTest, Table) {
  struct Step {
    uint64_t counter;
    bool accepted;
  };
  // With kWindow at 8128, a top of 8128 still admits 1, which is 8127 behind, but not 0, which is
  // 8128 behind. Counters 64 and 8256 lie in blocks 1 and 129, exactly one ring of 128 blocks
  // apart.
  const std::vector<std::pair<std::string, std::vector<Step>>> cases = {
      {"first and repeat", {{0, true}, {0, false}}},
      {"in order", {{0, true}, {1, true}, {2, true}, {1, false}}},
      {"out of order inside the window", {{10, true}, {5, true}, {7, true}, {5, false}, {11, true}}},
      {"oldest in the window", {{kWindow, true}, {1, true}, {0, false}}},
      {"just outside after a jump", {{0, true}, {kWindow + 1, true}, {1, false}, {2, true}}},
      {"big jump forgets everything", {{5, true}, {1000000, true}, {5, false}, {999999, true}, {1000000, false}}},
      {"jump by whole ring clears reused blocks", {{64, true}, {64 + 128 * 64, true}, {64 + 127 * 64, true}}},
      {"at and above the limit", {{kLimit - 1, true}, {kLimit, false}, {UINT64_MAX, false}}},
      {"first counter large", {{kWindow * 3, true}, {kWindow * 3 - 1, true}, {kWindow * 2, false}}},
  };
  for (const auto& [name, steps] : cases) {
    ReplayFilter filter;
    for (size_t i = 0; i < steps.size(); ++i) {
      EXPECT_EQ(filter.ValidateCounter(steps[i].counter, kLimit), steps[i].accepted) << name << " step " << i;
    }
  }
}

TEST(ReplayFilterTest, ResetForgets) {
  ReplayFilter filter;
  ASSERT_TRUE(filter.ValidateCounter(3, kLimit));
  filter.Reset();
  EXPECT_TRUE(filter.ValidateCounter(3, kLimit));
}

// The filter must agree with a model that remembers every counter.
TEST(ReplayFilterTest, MatchesNaiveModelOnRandomInput) {
  std::mt19937_64 random(7);
  for (int round = 0; round < 20; ++round) {
    ReplayFilter filter;
    std::set<uint64_t> seen;
    uint64_t top = 0;
    bool any = false;
    uint64_t base = 0;
    for (int i = 0; i < 20000; ++i) {
      // Mostly near the top, sometimes far behind, sometimes far ahead.
      const int kind = static_cast<int>(random() % 10);
      uint64_t counter;
      if (kind < 6) {
        counter = base + random() % 300;
      } else if (kind < 9) {
        // Reaches up to 8999 behind base, past the window of 8128, so both verdicts occur; the
        // test on base keeps the subtraction from wrapping below zero.
        counter = base > 9000 ? base - random() % 9000 : random() % 9000;
      } else {
        base += random() % 20000;
        counter = base;
      }
      if (random() % 50 == 0) base += 64;
      // counter > top is tested first, so top - counter cannot wrap. The first counter passes at
      // any distance, as long as it is below the limit.
      const bool expected = counter < kLimit && !seen.contains(counter) && (!any || counter > top || top - counter < kWindow);
      ASSERT_EQ(filter.ValidateCounter(counter, kLimit), expected) << "round " << round << " step " << i << " counter " << counter;
      if (expected) {
        seen.insert(counter);
        if (!any || counter > top) top = counter;
        any = true;
      }
    }
  }
}

}  // namespace
}  // namespace korvel::wireguard
