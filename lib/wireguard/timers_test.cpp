/*
 * Drives PeerTimers with made-up time points and checks which actions Expire returns, so nothing
 * sleeps or reads a real clock. A table covers single timers: events arm or cancel a deadline,
 * then one Expire call shows what is due. Two further tests call Expire repeatedly, because
 * attempt counting and the follow-up keepalive depend on state carried from one expiry to the
 * next.
 */
#include "lib/wireguard/timers.h"

#include <gtest/gtest.h>

namespace korvel::wireguard {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Actions = std::vector<TimerAction>;

const Clock::TimePoint kStart = Clock::TimePoint(seconds(100000));

TEST(PeerTimersTest, Table) {
  const Timings timings;
  struct Case {
    std::string name;
    std::function<void(PeerTimers&)> events;
    Clock::Duration at;
    // The whole list is compared, so an unexpected extra action fails a case just as a missing one
    // does.
    Actions expected;
  };
  const std::vector<Case> cases = {
      {"nothing pending", [](PeerTimers&) {}, seconds(1000), {}},
      {"retransmit after rekey timeout plus jitter",
       [](PeerTimers& t) { t.HandshakeInitiated(kStart, milliseconds(100)); }, seconds(5) + milliseconds(100),
       {TimerAction::kRetransmitHandshake}},
      {"not before the jitter", [](PeerTimers& t) { t.HandshakeInitiated(kStart, milliseconds(100)); },
       seconds(5) + milliseconds(99), {}},
      {"completed handshake cancels retransmit",
       [](PeerTimers& t) {
         // Zero jitter puts the retransmit at 5 s, so an empty result at 10 s can only come from
         // the cancellation.
         t.HandshakeInitiated(kStart, {});
         t.HandshakeComplete();
       },
       seconds(10), {}},
      {"keepalive ten seconds after received data", [](PeerTimers& t) { t.DataReceived(kStart); }, seconds(10),
       {TimerAction::kSendKeepalive}},
      {"any sent packet replaces that keepalive",
       [](PeerTimers& t) {
         t.DataReceived(kStart);
         t.AnyAuthenticatedPacketSent();
       },
       seconds(10), {}},
      {"new handshake when sent data gets no answer", [](PeerTimers& t) { t.DataSent(kStart); }, seconds(15),
       {TimerAction::kNewHandshake}},
      {"an answer cancels it",
       [](PeerTimers& t) {
         t.DataSent(kStart);
         t.AnyAuthenticatedPacketReceived();
       },
       seconds(15), {}},
      {"keys zeroed after three reject times", [](PeerTimers& t) { t.SessionDerived(kStart); }, seconds(540),
       {TimerAction::kZeroKeyMaterial}},
      {"persistent keepalive after traversal",
       [](PeerTimers& t) {
         t.SetPersistentKeepalive(seconds(25));
         t.AnyAuthenticatedPacketTraversal(kStart);
       },
       seconds(25), {TimerAction::kPersistentKeepalive}},
      {"no persistent keepalive when off", [](PeerTimers& t) { t.AnyAuthenticatedPacketTraversal(kStart); },
       seconds(1000), {}},
      {"stop clears everything",
       [](PeerTimers& t) {
         // Alone, these three would be due at 15 s, 10 s and 540 s, all well before the check at
         // 1000 s.
         t.DataSent(kStart);
         t.DataReceived(kStart);
         t.SessionDerived(kStart);
         t.StopAll();
       },
       seconds(1000), {}},
  };
  for (const auto& c : cases) {
    PeerTimers timers(timings);
    c.events(timers);
    EXPECT_EQ(timers.Expire(kStart + c.at), c.expected) << c.name;
  }
}

// Attempts add up because ResetHandshakeAttempts is not called between initiations. Expiries at 5
// s, 10 s and so on to 95 s give 19 retransmits; the twentieth, at 100 s, gives up and ends the
// loop.
TEST(PeerTimersTest, GivesUpAfterTheAttemptTime) {
  PeerTimers timers{Timings{}};
  Clock::TimePoint now = kStart;
  int retries = 0;
  for (;;) {
    timers.HandshakeInitiated(now, {});
    now += seconds(5);
    const Actions actions = timers.Expire(now);
    // Guards the indexing below, and its early return keeps the endless loop from spinning if no
    // action comes.
    ASSERT_EQ(actions.size(), 1u);
    if (actions[0] == TimerAction::kGiveUpHandshake) break;
    ASSERT_EQ(actions[0], TimerAction::kRetransmitHandshake);
    ++retries;
  }
  // 90 s of attempts at one per 5 s.
  EXPECT_EQ(retries, 19);
  EXPECT_TRUE(timers.NextDeadline().has_value()) << "giving up schedules the key zeroing";
}

TEST(PeerTimersTest, ReceivingMoreDataWhileAKeepaliveIsPendingAsksForAnother) {
  PeerTimers timers{Timings{}};
  timers.DataReceived(kStart);
  // The second packet does not move the first deadline: the keepalive still fires at 10 s, and
  // that expiry arms one more for 20 s.
  timers.DataReceived(kStart + seconds(1));
  EXPECT_EQ(timers.Expire(kStart + seconds(10)), Actions{TimerAction::kSendKeepalive});
  EXPECT_EQ(timers.Expire(kStart + seconds(20)), Actions{TimerAction::kSendKeepalive});
  EXPECT_EQ(timers.Expire(kStart + seconds(40)), Actions{});
}

}  // namespace
}  // namespace korvel::wireguard
