/*
 * Checks the two route decisions as plain functions, through tables of paths and the answer
 * expected for each. SelectBestOwner ranks the claimants, and ShouldSwitchOwner then decides
 * whether a candidate may displace the owner. Time is passed in as a value, so the hold is tested
 * without waiting.
 */
#include "engine/peers/route_choice.h"

#include <map>

#include <gtest/gtest.h>

#include "engine/peers/peers_test_support.h"

namespace korvel::engine::peers {
namespace {

using std::chrono::milliseconds;
using testing::Direct;
using testing::Relayed;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr ConnectionQuality Down() { return {false, false, milliseconds(0)}; }

// Claimants sit in a std::set, so the first one met is the lowest id, and that is the one a tie
// keeps.
TEST(SelectBestOwner, ConnectedThenDirectThenLowerRTT) {
  struct Case {
    const char* name;
    std::map<int64_t, ConnectionQuality> sites;
    int64_t best;
  };
  // With 40, 20 and 30 ms, site 2 displaces site 1 and then stands against site 3. An RTT of 0
  // must not pass for the fastest, whichever side it is on.
  const Case cases[] = {
      {"none", {}, -1},
      {"one", {{4, Down()}}, 4},
      {"connected beats disconnected", {{1, Down()}, {2, Relayed(90)}}, 2},
      {"direct beats relayed", {{1, Relayed(5)}, {2, Direct(80)}}, 2},
      {"lower RTT", {{1, Direct(40)}, {2, Direct(20)}, {3, Direct(30)}}, 2},
      {"an unknown RTT loses to a known one", {{1, Direct(0)}, {2, Direct(70)}}, 2},
      {"a candidate with an unknown RTT never wins on RTT", {{1, Direct(70)}, {2, Direct(0)}}, 1},
      {"equal RTT keeps the first", {{1, Direct(20)}, {2, Direct(20)}}, 1},
      {"both disconnected keeps the first", {{1, Down()}, {2, {false, true, milliseconds(1)}}}, 1},
  };
  for (const Case& c : cases) {
    std::set<int64_t> claimants;
    for (const auto& [site, quality] : c.sites) claimants.insert(site);
    // at() throws if the function asks about a site that is not a claimant.
    EXPECT_EQ(SelectBestOwner(claimants, [&](int64_t site) { return c.sites.at(site); }), c.best) << c.name;
  }
}

TEST(ShouldSwitchOwner, StateChangesAtOnceRTTPastTheMarginAndTheHold) {
  const Clock::time_point now = Clock::now();
  struct Case {
    const char* name;
    ConnectionQuality current, candidate;
    std::optional<Clock::duration> moved_ago;  // nullopt: never moved
    bool want;
  };
  // The limit itself is enough to switch. At 40 ms a fifth is 8 ms, so the limit is 32 ms; at 10
  // ms a fifth is only 2 ms, so the 5 ms minimum applies and the limit is 5 ms. The cases moved 1
  // s ago show that a better path state ignores the hold.
  const Case cases[] = {
      {"40 ms owner, margin 8 ms: 33 ms is not enough", Direct(40), Direct(33), std::nullopt, false},
      {"40 ms owner: 32 ms takes over", Direct(40), Direct(32), std::nullopt, true},
      {"10 ms owner, margin 5 ms: 6 ms is not enough", Direct(10), Direct(6), std::nullopt, false},
      {"10 ms owner: 5 ms takes over", Direct(10), Direct(5), std::nullopt, true},
      {"moved 29 s ago: held", Direct(100), Direct(1), seconds(29), false},
      {"moved 30 s ago: moves", Direct(100), Direct(1), seconds(30), true},
      {"owner down, candidate up: at once", Down(), Direct(50), seconds(1), true},
      {"owner relayed, candidate direct: at once", Relayed(5), Direct(50), seconds(1), true},
      {"both down", Down(), Down(), std::nullopt, false},
      // Never towards a worse or an equally bad path state.
      {"owner up, candidate down", Direct(50), Down(), std::nullopt, false},
      {"owner direct, candidate relayed", Direct(50), Relayed(5), std::nullopt, false},
      {"both down, candidate relayed", Down(), {false, true, milliseconds(0)}, std::nullopt, false},
      {"both down, owner relayed", {false, true, milliseconds(0)}, Down(), std::nullopt, false},
      {"candidate RTT unknown", Direct(40), Direct(0), std::nullopt, false},
      {"owner RTT unknown", Direct(0), Direct(10), std::nullopt, false},
  };
  for (const Case& c : cases) {
    // Left empty for a CIDR that never moved, where no hold applies.
    std::optional<Clock::time_point> last;
    if (c.moved_ago) last = now - *c.moved_ago;
    // No hold is passed, so the default of 30 s is what the 29 s and 30 s cases sit on either side
    // of.
    EXPECT_EQ(ShouldSwitchOwner(c.current, c.candidate, last, now), c.want) << c.name;
  }
}

}  // namespace
}  // namespace korvel::engine::peers
