#include "engine/internal/holepunch/name_lookups.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>

#include "engine/internal/util/dns_responder_test_support.h"
#include "engine/internal/util/resolve.h"
#include "tests/fixtures/wait/eventually.h"

namespace korvel::engine::internal::holepunch {
namespace {

using namespace std::chrono_literals;

// What each lookup handed to done, by a label of the test's choosing.
class Outcomes {
 public:
  LookupDone For(const std::string& label) {
    return [this, label](Result<std::string> got) {
      std::lock_guard lock(mu_);
      got_.emplace(label, got ? *got : got.error().What());
      cv_.notify_all();
    };
  }
  // What the lookup gave: its address, or its error's text.
  std::optional<std::string> Wait(const std::string& label, std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return got_.contains(label); });
    if (!got_.contains(label)) return std::nullopt;
    return got_.at(label);
  }
  bool Has(const std::string& label) {
    std::lock_guard lock(mu_);
    return got_.contains(label);
  }

 private:
  std::mutex mu_;  // guards got_
  std::condition_variable cv_;
  std::map<std::string, std::string> got_;
};

class NameLookupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dns_.ok());
    // Every name not set is one the resolver never answers.
    dns_.SetDefault({.silent = true});
  }
  void Answer(const std::string& name, const std::string& address, std::function<void()> before = {}) {
    dns_.Set(name + ".", LDNS_RR_TYPE_A,
             {.records = {name + ". 60 IN A " + address}, .before_reply = std::move(before)});
    dns_.Set(name + ".", LDNS_RR_TYPE_AAAA, {});
  }
  std::vector<std::string> servers() const { return {dns_.address()}; }

  util::testing::DNSResponder dns_;
};

// Names whose answer does not come hold up no other name, and leave when
// their tests do.
TEST_F(NameLookupsTest, SlowNamesDelayNoOther) {
  Answer("fast.test", "192.0.2.7");
  // A resolver that answers nothing until released.
  util::testing::DNSResponder slow;
  ASSERT_TRUE(slow.ok());
  task::Event release;
  slow.SetDefault({.rcode = LDNS_RCODE_NXDOMAIN, .before_reply = [&] { release.WaitFor(10s); }});
  Outcomes outcomes;  // outlives the lookups, which end their waiters
  NameLookups lookups;
  const task::Context tests = task::Context::Background().WithCancel();
  for (int n = 0; n < 4; ++n) {
    const std::string name = "slow" + std::to_string(n) + ".test";
    lookups.Lookup(tests, name, {slow.address()}, outcomes.For(name));
  }
  lookups.Lookup(task::Context::Background(), "fast.test", servers(), outcomes.For("fast.test"));
  EXPECT_EQ(outcomes.Wait("fast.test"), "192.0.2.7");
  for (int n = 0; n < 4; ++n) {
    EXPECT_FALSE(outcomes.Has("slow" + std::to_string(n) + ".test")) << "a slow name ended before the answered one";
  }
  tests.Cancel();
  for (int n = 0; n < 4; ++n) EXPECT_EQ(outcomes.Wait("slow" + std::to_string(n) + ".test"), "context canceled");
  EXPECT_EQ(lookups.Waiting(), 0u);
  release.Set();
}

// Many names whose resolver never answers, more than ever run at once on
// threads, hold up no fresh name: it is answered while they all still wait.
TEST_F(NameLookupsTest, AFreshNameIsAnsweredWhileManyDeadNamesArePending) {
  Answer("fresh.test", "192.0.2.13");
  constexpr int kDead = 100;
  Outcomes outcomes;  // outlives the lookups, which end their waiters
  NameLookups lookups;
  for (int n = 0; n < kDead; ++n) {
    const std::string name = "dead" + std::to_string(n) + ".test";
    lookups.Lookup(task::Context::Background(), name, servers(), outcomes.For(name));
  }
  lookups.Lookup(task::Context::Background(), "fresh.test", servers(), outcomes.For("fresh"));
  EXPECT_EQ(outcomes.Wait("fresh"), "192.0.2.13");
  int ended = 0;
  for (int n = 0; n < kDead; ++n) ended += outcomes.Has("dead" + std::to_string(n) + ".test") ? 1 : 0;
  EXPECT_EQ(ended, 0) << "dead names ended before the fresh one was answered";
  // They end after their own short attempts, and a name that went
  // unanswered fails again at once, without a question.
  EXPECT_EQ(outcomes.Wait("dead0.test"),
            "DNS lookup failed using all upstream servers: lookup dead0.test on " + dns_.address() + ": i/o timeout");
  ASSERT_TRUE(outcomes.Wait("dead" + std::to_string(kDead - 1) + ".test"));
  // A and AAAA each attempt, and the fresh name's two; the last ones may
  // still be on their way.
  const int asked = 2 * kDead * util::LookupOptions{}.attempts + 2;
  EXPECT_TRUE(korvel::testing::Eventually([&] { return dns_.queries() >= asked; }));
  lookups.Lookup(task::Context::Background(), "dead0.test", servers(), outcomes.For("again"));
  EXPECT_EQ(outcomes.Wait("again"), outcomes.Wait("dead0.test"));
  EXPECT_EQ(dns_.queries(), asked) << "a name nobody answered was asked again at once";
}

// More dead names than start at once, through two servers, hold up no fresh
// name behind them: each makes room once a server lets an attempt of it go
// unanswered, so the fresh one is answered before any of them ends.
TEST_F(NameLookupsTest, AFreshNameWaitsBehindNoDeadNames) {
  Answer("fresh.test", "192.0.2.15");
  util::testing::DNSResponder second;
  ASSERT_TRUE(second.ok());
  second.SetDefault({.silent = true});
  const std::vector<std::string> both = {dns_.address(), second.address()};
  constexpr size_t kConcurrent = 8;
  constexpr size_t kDead = 2 * kConcurrent;
  Outcomes outcomes;  // outlives the lookups, which end their waiters
  NameLookups lookups({.concurrent = kConcurrent});
  for (size_t n = 0; n < kDead; ++n) {
    const std::string name = "dead" + std::to_string(n) + ".test";
    lookups.Lookup(task::Context::Background(), name, both, outcomes.For(name));
  }
  lookups.Lookup(task::Context::Background(), "fresh.test", both, outcomes.For("fresh"));
  EXPECT_EQ(outcomes.Wait("fresh", 30s), "192.0.2.15");
  int ended = 0;
  for (size_t n = 0; n < kDead; ++n) ended += outcomes.Has("dead" + std::to_string(n) + ".test") ? 1 : 0;
  EXPECT_EQ(ended, 0) << "dead names ended before the fresh one was answered";
  // Both servers were asked side by side: a dead name ends after one
  // server's attempts and one more, with the last server's error.
  EXPECT_EQ(outcomes.Wait("dead0.test"), "DNS lookup failed using all upstream servers: lookup dead0.test on " +
                                             second.address() + ": i/o timeout");
}

// A name nobody answered lately fails at once, while every lookup that may
// start is taken by names whose answer does not come.
TEST_F(NameLookupsTest, ARememberedFailureIsAnsweredAtOnce) {
  util::testing::DNSResponder dead;
  ASSERT_TRUE(dead.ok());
  dead.SetDefault({.silent = true});
  const Result<std::string> first =
      util::ResolveDomainUpstream("gone.test", {dead.address()}, {.timeout = 20ms, .attempts = 1});
  ASSERT_FALSE(first);
  Outcomes outcomes;  // outlives the lookups, which end their waiters
  NameLookups lookups({.concurrent = 1});
  lookups.Lookup(task::Context::Background(), "busy.test", {dead.address()}, outcomes.For("busy"));
  lookups.Lookup(task::Context::Background(), "gone.test", {dead.address()}, outcomes.For("gone"));
  EXPECT_TRUE(outcomes.Has("gone")) << "the remembered failure waited for room";
  EXPECT_EQ(outcomes.Wait("gone"), first.error().What());
  EXPECT_FALSE(outcomes.Has("busy"));
}

// A stream of datagrams to one lookup's socket holds up no other lookup:
// each socket is read a few datagrams at a time.
TEST_F(NameLookupsTest, AFloodToOneLookupHoldsUpNoOther) {
  Answer("fresh.test", "192.0.2.16");
  util::testing::DNSResponder flooding;
  ASSERT_TRUE(flooding.ok());
  flooding.SetDefault({.flood = true});
  Outcomes outcomes;  // outlives the lookups, which end their waiters
  NameLookups lookups;
  lookups.Lookup(task::Context::Background(), "flooded.test", {flooding.address()}, outcomes.For("flooded"));
  ASSERT_TRUE(korvel::testing::Eventually([&] { return flooding.flooding(); }));
  lookups.Lookup(task::Context::Background(), "fresh.test", servers(), outcomes.For("fresh"));
  const std::optional<std::string> fresh = outcomes.Wait("fresh");
  const bool still_flooding = flooding.flooding();
  flooding.StopFlooding();
  EXPECT_EQ(fresh, "192.0.2.16");
  EXPECT_TRUE(still_flooding);
  // The flooded lookup still ends after its attempts.
  EXPECT_EQ(outcomes.Wait("flooded"), "DNS lookup failed using all upstream servers: lookup flooded.test on " +
                                          flooding.address() + ": i/o timeout");
}

// An organisation's names, more than a few thousand waiting at once while
// the lookups are busy, are all looked up: none is refused for the bound.
// The first name's waiter holds the lookups' thread, so that none of the
// others starts, and none runs out of attempts, before all of them wait.
TEST_F(NameLookupsTest, ALargeOrganisationsNamesAreAllAnswered) {
  constexpr int kNames = 5000;
  task::Event held;
  task::Event release;
  Answer("held.test", "192.0.2.14");
  for (int n = 0; n < kNames; ++n) Answer("site" + std::to_string(n) + ".test", "192.0.2.14");
  Outcomes outcomes;  // outlives the lookups, which end their waiters
  NameLookups lookups;
  const task::Context tests = task::Context::Background().WithTimeout(60s);
  lookups.Lookup(tests, "held.test", servers(), [&, done = outcomes.For("held")](Result<std::string> got) {
    done(std::move(got));
    held.Set();
    release.WaitFor(60s);
  });
  ASSERT_TRUE(held.WaitFor(10s));
  for (int n = 0; n < kNames; ++n) {
    const std::string name = "site" + std::to_string(n) + ".test";
    lookups.Lookup(tests, name, servers(), outcomes.For(name));
  }
  EXPECT_EQ(lookups.Waiting(), static_cast<size_t>(kNames));
  release.Set();
  int answered = 0;
  std::optional<std::string> other;
  for (int n = 0; n < kNames; ++n) {
    std::optional<std::string> got = outcomes.Wait("site" + std::to_string(n) + ".test", 60s);
    if (got == "192.0.2.14") {
      ++answered;
    } else if (!other) {
      other = got.value_or("no answer");
    }
  }
  // Queries the responder never got would make the verdict the machine's: it says so.
  EXPECT_EQ(answered, kNames) << "the first other outcome: " << other.value_or("")
                              << "; queries the responder's full socket dropped: " << dns_.dropped();
  EXPECT_EQ(outcomes.Wait("held"), "192.0.2.14");
}

// A waiter goes at its test's deadline or when its test (or site) ends,
// without waiting for the lookup; a name nobody waits for any more is never
// asked.
TEST_F(NameLookupsTest, WaitersLeaveWhenTheirTestEnds) {
  struct Case {
    std::string why;
    std::function<task::Context(const task::Context&)> context;
    std::function<void(const task::Context&)> end;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"deadline", [](const task::Context& c) { return c.WithTimeout(50ms); }, [](const task::Context&) {},
       "context deadline exceeded"},
      {"test ended", [](const task::Context& c) { return c.WithCancel(); }, [](const task::Context& c) { c.Cancel(); },
       "context canceled"},
  };
  std::atomic<bool> queuedAsked = false;
  Answer("queued.test", "192.0.2.8", [&] { queuedAsked = true; });
  Answer("later.test", "192.0.2.9");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    task::Event asked;
    task::Event release;
    Answer("held.test", "192.0.2.12", [&] {
      asked.Set();
      release.WaitFor(10s);
    });
    Outcomes outcomes;  // outlives the lookups, which end their waiters
    NameLookups lookups({.concurrent = 1});
    // The one lookup thread is held by a name whose answer does not come.
    lookups.Lookup(task::Context::Background(), "held.test", servers(), outcomes.For("held"));
    ASSERT_TRUE(asked.WaitFor(10s));
    const task::Context test = c.context(task::Context::Background());
    lookups.Lookup(test, "queued.test", servers(), outcomes.For("queued"));
    c.end(test);
    EXPECT_EQ(outcomes.Wait("queued"), c.error);
    EXPECT_FALSE(outcomes.Has("held")) << "the waiter left only with the lookup ahead of it";
    EXPECT_EQ(lookups.Waiting(), 1u);
    release.Set();
    EXPECT_EQ(outcomes.Wait("held"), "192.0.2.12");
    // The thread moves on to the next name, past the one left behind.
    lookups.Lookup(task::Context::Background(), "later.test", servers(), outcomes.For("later"));
    EXPECT_EQ(outcomes.Wait("later"), "192.0.2.9");
    EXPECT_FALSE(queuedAsked) << "a name nobody waits for was looked up";
    EXPECT_EQ(lookups.Waiting(), 0u);
  }
}

// Equal names asked of the same servers are one lookup; every waiter gets
// its answer.
TEST_F(NameLookupsTest, EqualNamesShareOneLookup) {
  task::Event asked;
  task::Event release;
  Answer("shared.test", "192.0.2.10", [&] {
    asked.Set();
    release.WaitFor(10s);
  });
  Outcomes outcomes;  // outlives the lookups, which end their waiters
  NameLookups lookups;
  lookups.Lookup(task::Context::Background(), "shared.test", servers(), outcomes.For("first"));
  ASSERT_TRUE(asked.WaitFor(10s));
  lookups.Lookup(task::Context::Background(), "shared.test", servers(), outcomes.For("second"));
  lookups.Lookup(task::Context::Background(), "shared.test", servers(), outcomes.For("third"));
  EXPECT_EQ(lookups.Waiting(), 3u);
  release.Set();
  for (const char* label : {"first", "second", "third"}) EXPECT_EQ(outcomes.Wait(label), "192.0.2.10") << label;
  EXPECT_EQ(dns_.queries(), 2) << "one A and one AAAA question for all three";
}

// Beyond the bound a lookup is refused at once; a waiter that left makes room.
TEST_F(NameLookupsTest, RefusesBeyondItsBound) {
  Answer("room.test", "192.0.2.11");
  Outcomes outcomes;  // outlives the lookups, which end their waiters
  NameLookups lookups({.concurrent = 2, .maxWaiting = 2});
  const task::Context first = task::Context::Background().WithTimeout(2s);
  lookups.Lookup(task::Context::Background().WithTimeout(400ms), "silent1.test", servers(), outcomes.For("held"));
  lookups.Lookup(first, "silent2.test", servers(), outcomes.For("queued"));
  lookups.Lookup(task::Context::Background(), "room.test", servers(), outcomes.For("refused"));
  ASSERT_TRUE(outcomes.Has("refused")) << "a refusal waits";
  EXPECT_EQ(outcomes.Wait("refused"), "too many name lookups waiting; not resolving room.test");
  first.Cancel();
  ASSERT_EQ(outcomes.Wait("queued"), "context canceled");
  lookups.Lookup(task::Context::Background().WithTimeout(10s), "room.test", servers(), outcomes.For("room"));
  EXPECT_EQ(outcomes.Wait("room"), "192.0.2.11");
}

// Waiters still held when the lookups go are told so.
TEST_F(NameLookupsTest, WaitersEndWithTheLookups) {
  Outcomes outcomes;
  {
    NameLookups lookups({.concurrent = 1});
    lookups.Lookup(task::Context::Background().WithTimeout(400ms), "silent1.test", servers(), outcomes.For("running"));
    lookups.Lookup(task::Context::Background(), "silent2.test", servers(), outcomes.For("queued"));
  }
  EXPECT_EQ(outcomes.Wait("running"), "request cancelled");
  EXPECT_EQ(outcomes.Wait("queued"), "request cancelled");
}

}  // namespace
}  // namespace korvel::engine::internal::holepunch
