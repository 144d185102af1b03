#include "engine/peers/monitor/tunnel_tester.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "engine/peers/monitor/tunnel_gateway_test_support.h"
#include "lib/task/group.h"
#include "tests/fixtures/null_tunnel/null_tunnel.h"

namespace korvel::engine::peers::monitor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using Bytes = std::vector<uint8_t>;

// What a probe loop reported, and when.
// Held by the callback too: a callback may still run after Close returns.
class Reports : public std::enable_shared_from_this<Reports> {
 public:
  MonitorCallback Callback() {
    return [self = shared_from_this()](ConnectionStatus status) {
      std::lock_guard lock(self->mu_);
      self->all_.push_back({status, Clock::now()});
    };
  }
  struct Report {
    ConnectionStatus status;
    Clock::time_point at;
  };
  std::vector<Report> All() {
    std::lock_guard lock(mu_);
    return all_;
  }
  // Waits until there are at least n reports->
  bool WaitFor(size_t n, Clock::duration timeout = 3s) {
    auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      if (All().size() >= n) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

 private:
  std::mutex mu_;  // guards all_
  std::vector<Report> all_;
};

TEST(TunnelTesterTest, ProbeOnTheWireAndItsEcho) {
  auto gateway = Gateway::OnLoopback();
  // The echo ends the wait: a time-out a busy machine's echo could outrun
  // would make this a test of the machine, not of the wire.
  ClientOptions options = FastTester();
  options.timeout = 1h;
  auto client = NewClient(gateway->address(), nullptr, options);
  auto before = std::chrono::system_clock::now();
  auto result = client->TestPeerConnection(task::Context::Background().WithTimeout(1h));
  EXPECT_TRUE(result.Connected);
  EXPECT_GT(result.RTT, 0ns);
  EXPECT_LT(result.RTT, std::chrono::system_clock::now() - before);
  Bytes probe = gateway->last();
  ASSERT_EQ(probe.size(), 13u);
  EXPECT_EQ(Bytes(probe.begin(), probe.begin() + 5), (Bytes{0xDE, 0xAD, 0xBE, 0xEF, 1}));
  int64_t sent = 0;
  for (size_t i = 5; i < 13; ++i) sent = sent << 8 | probe[i];
  auto sentAt = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(nanoseconds(sent)));
  EXPECT_GE(sentAt, before - 1ms);
  EXPECT_LE(sentAt, std::chrono::system_clock::now());
}

TEST(TunnelTesterTest, RepliesThatAreNotEchoesAreIgnored) {
  auto gateway = Gateway::OnLoopback();
  // kFreshStamp: an echo whose stamp answers none of our requests (it would
  // claim a round trip of about 0) counts for nothing.
  for (auto mode : {Gateway::Mode::kEchoAsIs, Gateway::Mode::kOtherMagic, Gateway::Mode::kShort,
                    Gateway::Mode::kFreshStamp}) {
    gateway->set_mode(mode);
    // Reads and pauses longer than the test's context: an attempt that
    // waited for its time-out would leave the others unsent.
    ClientOptions options;
    options.timeout = 1h;
    options.retryPause = 1h;
    auto client = NewClient(gateway->address(), nullptr, options);
    int before = gateway->probes();
    auto started = Clock::now();
    auto result = client->TestPeerConnection(task::Context::Background().WithTimeout(10s));
    EXPECT_FALSE(result.Connected) << static_cast<int>(mode);
    EXPECT_EQ(result.RTT, 0ns);
    // Each reply ends its attempt at once: three attempts, no read time-out.
    EXPECT_LT(Clock::now() - started, 10s) << static_cast<int>(mode);
    EXPECT_EQ(gateway->SettledProbes() - before, 3) << static_cast<int>(mode);
  }
}

// A connection whose writes all fail, counting them.
class FailingConn final : public ProbeConn {
 public:
  explicit FailingConn(std::shared_ptr<std::atomic<int>> writes) : writes_(std::move(writes)) {}
  Result<size_t> Write(std::span<const uint8_t>) override {
    ++*writes_;
    return Failf("write udp: network is unreachable");
  }
  Result<size_t> Read(std::span<uint8_t>, Clock::time_point) override { return Failf("not reached"); }
  void OnReadable(std::function<void()>) override {}
  Status Close() override { return {}; }

 private:
  std::shared_ptr<std::atomic<int>> writes_;
};

TEST(TunnelTesterTest, AFailedWriteUsesUpItsAttempt) {
  auto writes = std::make_shared<std::atomic<int>>(0);
  // Waits longer than the test's context: an attempt that waited after its
  // failed write would leave the others unsent.
  ClientOptions options = FastTester();
  options.timeout = 1h;
  options.retryPause = 1h;
  auto client = NewClient(
      "198.18.9.9:1",
      [writes](std::string_view, std::string_view) -> Result<std::unique_ptr<ProbeConn>> {
        return std::make_unique<FailingConn>(writes);
      },
      options);
  auto started = Clock::now();
  EXPECT_EQ(client->TestPeerConnection(task::Context::Background().WithTimeout(10s)), ConnectionStatus{});
  EXPECT_EQ(*writes, 3) << "failed writes were retried without end, or an attempt waited";
  EXPECT_LT(Clock::now() - started, 10s) << "an attempt waited after its failed write";
}

// A connection that keeps its wake past Close, as a readiness thread that
// had it in hand when the connection closed does.
class KeptWakeConn final : public ProbeConn {
 public:
  explicit KeptWakeConn(std::shared_ptr<std::function<void()>> kept) : kept_(std::move(kept)) {}
  Result<size_t> Write(std::span<const uint8_t> datagram) override { return datagram.size(); }
  Result<size_t> Read(std::span<uint8_t>, Clock::time_point) override {
    return Fail(Error("i/o timeout", ErrorCode::kDeadlineExceeded));
  }
  void OnReadable(std::function<void()> wake) override { *kept_ = std::move(wake); }
  Status Close() override { return {}; }

 private:
  std::shared_ptr<std::function<void()>> kept_;
};

// A late wake holds nothing of a gone tester: a scheduler it kept would
// outlive its owner, its timer thread still waiting on the owner's clock.
TEST(TunnelTesterTest, AWakeAfterTheTesterIsGoneKeepsNoScheduler) {
  wireguard::FakeClock clock;
  auto scheduler = std::make_shared<LoopScheduler>(clock);
  auto kept = std::make_shared<std::function<void()>>();
  ClientOptions options = FastTester();
  options.clock = &clock;
  options.scheduler = scheduler;
  auto client = NewClient(
      "198.18.9.9:1",
      [kept](std::string_view, std::string_view) -> Result<std::unique_ptr<ProbeConn>> {
        return std::make_unique<KeptWakeConn>(kept);
      },
      std::move(options));
  auto reports = std::make_shared<Reports>();
  ASSERT_TRUE(client->StartMonitor(reports->Callback()));  // dials, and arms the loop on the scheduler
  ASSERT_TRUE(*kept);
  client->Close();
  client->Wait();
  client.reset();
  std::weak_ptr<LoopScheduler> owned = scheduler;
  scheduler.reset();
  EXPECT_TRUE(owned.expired()) << "the connection's wake kept the scheduler";
  (*kept)();  // and when it comes, it posts to nothing
}

// A host connection whose wakes never come, as on a machine too busy to run
// the readiness thread before the read time-out. Each write returns once the
// echo has arrived (within 10 s), so it is there when the time-out comes.
class UnwokenConn final : public ProbeConn {
 public:
  explicit UnwokenConn(std::unique_ptr<ProbeConn> conn) : conn_(std::move(conn)) {}
  Result<size_t> Write(std::span<const uint8_t> datagram) override {
    Result<size_t> sent = conn_->Write(datagram);
    Bytes echo(64);
    if (Result<size_t> got = conn_->Read(echo, Clock::now() + 10s); sent && got) {
      echo.resize(*got);
      arrived_.push_back(std::move(echo));
    }
    return sent;
  }
  Result<size_t> Read(std::span<uint8_t> buffer, Clock::time_point deadline) override {
    if (arrived_.empty()) return conn_->Read(buffer, deadline);
    const size_t size = std::min(buffer.size(), arrived_.front().size());
    std::copy_n(arrived_.front().begin(), size, buffer.begin());
    arrived_.pop_front();
    return size;
  }
  void OnReadable(std::function<void()>) override {}
  Status Close() override { return conn_->Close(); }

 private:
  std::unique_ptr<ProbeConn> conn_;
  std::deque<Bytes> arrived_;  // in the socket, as far as the tester can know
};

// An echo that came before the time-out answers its probe, though its wake
// has not come: the time-out reads what has arrived before it retries.
TEST(TunnelTesterTest, AnEchoWaitingForItsWakeAnswersAtTheTimeOut) {
  auto gateway = Gateway::OnLoopback();
  auto client = NewClient(
      gateway->address(),
      [](std::string_view network, std::string_view address) -> Result<std::unique_ptr<ProbeConn>> {
        Result<std::unique_ptr<ProbeConn>> conn = DialHostUDP(network, address);
        if (!conn) return conn;
        return std::make_unique<UnwokenConn>(std::move(*conn));
      },
      FastTester());
  const ConnectionStatus result = client->TestPeerConnection(task::Context::Background().WithTimeout(5s));
  EXPECT_TRUE(result.Connected) << "the echo in the socket was taken for a time-out";
  EXPECT_GE(result.RTT, FastTester().timeout) << "seen only when the time-out read it";
  EXPECT_EQ(gateway->SettledProbes(), 1) << "probed again while the echo was there";
}

TEST(TunnelTesterTest, TheICMPFallbackHasTheLastWord) {
  auto gateway = Gateway::OnLoopback();
  gateway->set_mode(Gateway::Mode::kSilent);
  auto client = NewClient(gateway->address(), nullptr, FastTester());
  EXPECT_EQ(client->TestPeerConnection(task::Context::Background().WithTimeout(1s)), ConnectionStatus{});
  EXPECT_EQ(gateway->probes(), 3);

  std::atomic<int> calls{0};
  std::atomic<int64_t> budget{0};
  client->SetICMPFallback([&](nanoseconds given, FallbackDone done) -> std::shared_ptr<void> {
    ++calls;
    budget = given.count();
    done({true, 7ms});
    return nullptr;
  });
  EXPECT_EQ(client->TestPeerConnection(task::Context::Background().WithTimeout(1s)), (ConnectionStatus{true, 7ms}));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(budget, nanoseconds(100ms).count());

  // A probe that is answered never asks the fallback; its wait ends with
  // the echo, however late a busy machine sends it.
  gateway->set_mode(Gateway::Mode::kAnswer);
  ClientOptions waiting = FastTester();
  waiting.timeout = 1h;
  auto answered = NewClient(gateway->address(), nullptr, waiting);
  answered->SetICMPFallback([&](nanoseconds, FallbackDone done) -> std::shared_ptr<void> {
    ++calls;
    done({true, 7ms});
    return nullptr;
  });
  EXPECT_GT(answered->TestPeerConnection(task::Context::Background().WithTimeout(1h)).RTT, 0ns);
  EXPECT_EQ(calls, 1);
}

// An echo may come after its probe's time-out: during a later wait it still
// counts, timed from its own probe. Once its test is over it answers none of
// the next test's probes: it ends that wait at once and claims nothing.
TEST(TunnelTesterTest, LateEchoes) {
  auto gateway = Gateway::OnLoopback();
  gateway->set_mode(Gateway::Mode::kOneBehind);
  ClientOptions options = FastTester();
  options.timeout = 300ms;  // a slow echo on a loaded machine stays within its wait
  auto client = NewClient(gateway->address(), nullptr, options);
  const ConnectionStatus late = client->TestPeerConnection(task::Context::Background().WithTimeout(3s));
  EXPECT_TRUE(late.Connected);
  EXPECT_GE(late.RTT, options.timeout + options.retryPause) << "not timed from the first probe";
  EXPECT_EQ(gateway->SettledProbes(), 2);

  // The echo of the second probe comes back to the next test's first one.
  const ConnectionStatus next = client->TestPeerConnection(task::Context::Background().WithTimeout(3s));
  EXPECT_TRUE(next.Connected);
  EXPECT_EQ(gateway->SettledProbes(), 4) << "an echo of the test before counted";
  EXPECT_LT(next.RTT, options.timeout);
}

TEST(TunnelTesterTest, ProbeNowStaysWithinItsContext) {
  auto gateway = Gateway::OnLoopback();
  gateway->set_mode(Gateway::Mode::kSilent);
  auto client = NewClient(gateway->address(), nullptr);  // the real budgets: 500 ms reads, 350 ms, 1 s
  std::atomic<int> calls{0};
  std::atomic<int64_t> budget{0};
  client->SetICMPFallback([&](nanoseconds given, FallbackDone done) -> std::shared_ptr<void> {
    ++calls;
    budget = given.count();
    done({});
    return nullptr;
  });

  auto ended = task::Context::Background().WithCancel();
  ended.Cancel();
  EXPECT_EQ(client->ProbeNow(ended), ConnectionStatus{});
  EXPECT_EQ(gateway->SettledProbes(), 0) << "an ended context still sent";
  EXPECT_EQ(calls, 0);

  auto started = Clock::now();
  EXPECT_EQ(client->ProbeNow(task::Context::Background().WithTimeout(100ms)), ConnectionStatus{});
  // A probe that outran its context would have waited out its own 350 ms.
  EXPECT_LT(Clock::now() - started, 340ms);
  // None when a slow machine used up the context before the write.
  EXPECT_LE(gateway->SettledProbes(), 1);
  if (calls > 0) {
    EXPECT_LT(budget, nanoseconds(20ms).count()) << "the fallback got more than was left";
  }

  // With time to spare: one probe of at most 350 ms, then the fallback with up to 1 s.
  calls = 0;
  const int before = gateway->SettledProbes();
  started = Clock::now();
  client->ProbeNow(task::Context::Background().WithTimeout(5s));
  EXPECT_GE(Clock::now() - started, 340ms);
  EXPECT_EQ(gateway->SettledProbes() - before, 1);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(budget, nanoseconds(1s).count());
}

// The probes' own waits, in real time, for loops whose cycles are counted
// probe by probe: an echo comes within the read time-out, and a silent
// site's attempts all go out, however loaded the machine.
ClientOptions CountedProbes() {
  ClientOptions options = FastTester();
  options.timeout = 300ms;
  options.cycleSlack = 1h;
  return options;
}

// Drives a probe loop on a clock that moves only when told: the intervals are
// the real ones, the probes' own waits are CountedProbes().
class Cycles {
 public:
  explicit Cycles(Gateway& gateway) : gateway_(gateway), start_(clock.Now()) {}

  ClientOptions Options() {
    ClientOptions options = CountedProbes();
    options.minInterval = 2s;
    options.maxInterval = 30s;
    options.clock = &clock;
    options.scheduler = scheduler_;
    return options;
  }
  void AdvanceTo(nanoseconds at) {
    clock.Advance(std::chrono::duration_cast<wireguard::Clock::Duration>(start_ + at - clock.Now()));
  }
  // Until the loop has set its next deadline and no step of it runs (the
  // next deadline is set from the clock as a cycle ends, so only then may the
  // clock move on), or, for a stopped loop, until nothing of it runs.
  bool Settle(size_t loops = 1) { return scheduler_->WaitIdle(loops, 10s); }
  // The cycle due at `at` after the start, none a moment before it; returns
  // once the cycle is over and the loop has set its next deadline.
  void ExpectCycleAt(nanoseconds at, int probes) {
    int before = gateway_.SettledProbes();
    AdvanceTo(at - 1ms);
    EXPECT_TRUE(Settle()) << "the loop did not settle before " << at.count() << " ns";
    EXPECT_EQ(gateway_.SettledProbes(), before) << "a cycle before " << at.count() << " ns";
    AdvanceTo(at);
    EXPECT_TRUE(Settle()) << "the cycle at " << at.count() << " ns did not end";
    EXPECT_EQ(gateway_.SettledProbes(), before + probes) << "the cycle at " << at.count() << " ns";
  }

  wireguard::FakeClock clock;

 private:
  Gateway& gateway_;
  wireguard::Clock::TimePoint start_;
  std::shared_ptr<LoopScheduler> scheduler_ = std::make_shared<LoopScheduler>(clock);
};

nanoseconds Seconds(double s) { return nanoseconds(static_cast<int64_t>(s * 1e9)); }

// A started probe loop on the fake clock, against a gateway on loopback.
class ProbeLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(client->StartMonitor(reports->Callback())); }
  void TearDown() override {
    client->Close();
    client->Wait();
  }

  std::unique_ptr<Gateway> gateway = Gateway::OnLoopback();
  Cycles cycles{*gateway};
  std::shared_ptr<Reports> reports = std::make_shared<Reports>();
  std::shared_ptr<Client> client = NewClient(gateway->address(), nullptr, cycles.Options());
};

TEST_F(ProbeLoopTest, ASiteThatNeverAnswersIsReportedOnce) {
  gateway->set_mode(Gateway::Mode::kSilent);  // before the first cycle, at 2 s
  // Reported down at the end of the first cycle, 2 s after the start, and not
  // again while nothing changes. The first cycle already counts as one without
  // change, so the interval grows from the third.
  cycles.ExpectCycleAt(2s, 3);
  ASSERT_EQ(reports->All().size(), 1u);
  EXPECT_EQ(reports->All().front().status, ConnectionStatus{});
  for (double at : {4.0, 6.0, 9.0, 13.5}) cycles.ExpectCycleAt(Seconds(at), 3);
  EXPECT_EQ(reports->All().size(), 1u);
}

TEST_F(ProbeLoopTest, TheIntervalGrowsWhileNothingChanges) {
  // Connected on the first cycle; after three more equal ones the interval
  // grows by 1.5 per cycle up to 30 s.
  std::vector<double> at{2, 4, 6, 8, 11, 15.5, 22.25, 32.375, 47.5625, 70.34375, 100.34375, 130.34375};
  for (double t : at) cycles.ExpectCycleAt(Seconds(t), 1);
  // Every cycle reports its round-trip time.
  auto all = reports->All();
  EXPECT_EQ(all.size(), at.size());
  for (auto& report : all) EXPECT_TRUE(report.status.Connected && report.status.RTT > 0ns);
}

TEST_F(ProbeLoopTest, AConnectedSiteGoesDownOnTheThirdFailedCycle) {
  for (double t : {2.0, 4.0, 6.0, 8.0, 11.0}) cycles.ExpectCycleAt(Seconds(t), 1);
  ASSERT_EQ(reports->All().size(), 5u);

  // Two failed cycles keep the state and report nothing; the third reports
  // the site down and brings the interval back to 2 s.
  gateway->set_mode(Gateway::Mode::kSilent);
  cycles.ExpectCycleAt(Seconds(15.5), 3);
  cycles.ExpectCycleAt(Seconds(22.25), 3);
  EXPECT_EQ(reports->All().size(), 5u) << "failed cycles that kept the state reported";
  cycles.ExpectCycleAt(Seconds(32.375), 3);
  ASSERT_EQ(reports->All().size(), 6u);
  EXPECT_EQ(reports->All().back().status, ConnectionStatus{});

  gateway->set_mode(Gateway::Mode::kAnswer);
  cycles.ExpectCycleAt(Seconds(34.375), 1);
  ASSERT_EQ(reports->All().size(), 7u);
  EXPECT_TRUE(reports->All().back().status.Connected);
}

TEST_F(ProbeLoopTest, NewIntervalBoundsTakeEffectAtOnce) {
  cycles.ExpectCycleAt(2s, 1);
  // Low-power bounds: the next cycle comes 600 s after the call.
  cycles.AdvanceTo(3s);
  client->SetPacketInterval(600s, 600s);
  ASSERT_TRUE(cycles.Settle());
  cycles.ExpectCycleAt(603s, 1);
  cycles.ExpectCycleAt(1203s, 1);
  // Back to the defaults: 2 s after the call.
  cycles.AdvanceTo(1500s);
  client->ResetPacketInterval();
  ASSERT_TRUE(cycles.Settle());
  cycles.ExpectCycleAt(1502s, 1);
  cycles.ExpectCycleAt(1504s, 1);
}

// Sites whose loops share one scheduler on the fake clock: each keeps the
// cadence of its own bounds, a stopped one probes no more, and one whose
// cycle is stuck holds up none of the others.
TEST(TunnelTesterTest, SitesOnOneSchedulerKeepTheirOwnCadence) {
  wireguard::FakeClock clock;
  auto scheduler = std::make_shared<LoopScheduler>(clock);
  const auto start = clock.Now();
  auto options = [&](nanoseconds minInterval) {
    ClientOptions options = CountedProbes();
    options.minInterval = minInterval;
    options.maxInterval = 30s;
    options.clock = &clock;
    options.scheduler = scheduler;
    return options;
  };
  auto every2s = Gateway::OnLoopback();
  auto every3s = Gateway::OnLoopback();
  auto stuck = Gateway::OnLoopback();
  stuck->set_mode(Gateway::Mode::kSilent);
  auto reports = std::make_shared<Reports>();
  // Their echoes always come: a cycle waits for its echo however late a busy
  // machine lets the gateway answer, so each is one probe.
  auto answered = [&](nanoseconds minInterval) {
    ClientOptions answeredOptions = options(minInterval);
    answeredOptions.timeout = 1h;
    return answeredOptions;
  };
  auto a = NewClient(every2s->address(), nullptr, answered(2s));
  auto b = NewClient(every3s->address(), nullptr, answered(3s));
  ClientOptions stuckOptions = options(1s);
  // The fallback below may take as long as it likes: its time-out, in real
  // time, never comes within the test.
  stuckOptions.cycleSlack = 1h;
  stuckOptions.icmpFallbackBudget = 1h;
  auto c = NewClient(stuck->address(), nullptr, stuckOptions);
  task::Event entered;
  c->SetICMPFallback([&](nanoseconds, FallbackDone) -> std::shared_ptr<void> {
    entered.Set();  // and never answers
    return nullptr;
  });
  for (auto* client : {&a, &b, &c}) ASSERT_TRUE((*client)->StartMonitor(reports->Callback()));

  // The loops that set deadlines on the fake clock: the stuck one waits for
  // its fallback in real time.
  size_t loops = 2;
  // Advances to `at` and checks which sites probed there, and none before.
  // The clock moves only once every loop has set its next deadline.
  auto cyclesAt = [&](double at, std::vector<Gateway*> expected) {
    std::vector<Gateway*> all{every2s.get(), every3s.get()};
    std::vector<int> before;
    for (Gateway* gateway : all) before.push_back(gateway->SettledProbes());
    clock.Advance(start + Seconds(at) - 1ms - clock.Now());
    EXPECT_TRUE(scheduler->WaitIdle(loops, 10s)) << "the loops did not settle before " << at;
    for (size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(all[i]->SettledProbes(), before[i]) << "gateway " << i << " early at " << at;
    }
    clock.Advance(1ms);
    EXPECT_TRUE(scheduler->WaitIdle(loops, 10s)) << "the cycles at " << at << " did not end";
    for (size_t i = 0; i < all.size(); ++i) {
      const bool due = std::find(expected.begin(), expected.end(), all[i]) != expected.end();
      EXPECT_EQ(all[i]->SettledProbes(), before[i] + (due ? 1 : 0)) << "gateway " << i << " at " << at;
    }
  };

  clock.Advance(1s);
  ASSERT_TRUE(entered.WaitFor(5s));  // the stuck site's first cycle blocks from here on
  cyclesAt(2, {every2s.get()});
  cyclesAt(3, {every3s.get()});
  cyclesAt(4, {every2s.get()});
  cyclesAt(6, {every2s.get(), every3s.get()});
  cyclesAt(8, {every2s.get()});
  cyclesAt(9, {every3s.get()});
  cyclesAt(11, {every2s.get()});  // stable: its interval grows to 3 s
  cyclesAt(12, {every3s.get()});
  EXPECT_EQ(stuck->probes(), 3) << "the stuck cycle ran again";

  a->StopMonitor();
  loops = 1;
  cyclesAt(15.5, {});  // where a's next cycle was due
  cyclesAt(16.5, {every3s.get()});

  for (auto* client : {&a, &b, &c}) {
    (*client)->Close();
    (*client)->Wait();
  }
}

// Sites in step time out together. Their waits take no thread each (a
// blocked worker per site was what an idle engine spent its time waking),
// each is reported down once, and testers dropped with their cycles in
// flight end with those cycles.
TEST(TunnelTesterTest, ManySilentSitesWaitWithoutAThreadEach) {
  constexpr int kSites = 40;
  wireguard::FakeClock clock;
  auto scheduler = std::make_shared<LoopScheduler>(clock);
  auto gateway = Gateway::OnLoopback();
  gateway->set_mode(Gateway::Mode::kSilent);
  ClientOptions options = CountedProbes();  // also the time to count the threads while every site waits
  options.minInterval = 2s;
  options.maxInterval = 30s;
  options.clock = &clock;
  options.scheduler = scheduler;
  auto reports = std::make_shared<Reports>();
  std::vector<std::shared_ptr<Client>> sites;
  for (int i = 0; i < kSites; ++i) {
    sites.push_back(NewClient(gateway->address(), nullptr, options));
    ASSERT_TRUE(sites.back()->StartMonitor(reports->Callback()));
  }
  auto probesReach = [&](int count) {
    for (auto end = Clock::now() + 5s; gateway->probes() < count && Clock::now() < end;) {
      std::this_thread::sleep_for(1ms);
    }
    return gateway->probes() >= count;
  };

  const int before = Threads();
  clock.Advance(2s);
  ASSERT_TRUE(probesReach(kSites));
  EXPECT_LT(Threads(), before + 5) << "the waits took threads";
  ASSERT_TRUE(reports->WaitFor(kSites, 5s));
  ASSERT_TRUE(scheduler->WaitIdle(kSites, 10s)) << "the loops did not set their next deadlines";
  EXPECT_EQ(gateway->SettledProbes(), 3 * kSites);
  EXPECT_EQ(reports->All().size(), static_cast<size_t>(kSites));
  for (const auto& report : reports->All()) EXPECT_EQ(report.status, ConnectionStatus{});

  clock.Advance(2s);
  ASSERT_TRUE(probesReach(4 * kSites));
  std::vector<std::weak_ptr<Client>> dropped(sites.begin(), sites.end());
  sites.clear();
  auto allGone = [&] {
    return std::all_of(dropped.begin(), dropped.end(), [](const auto& site) { return site.expired(); });
  };
  for (auto end = Clock::now() + 5s; !allGone() && Clock::now() < end;) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(allGone()) << "a tester outlived its cycle";
  EXPECT_EQ(gateway->SettledProbes(), 6 * kSites) << "the dropped testers' cycles did not run out";
  clock.Advance(10s);
  EXPECT_TRUE(scheduler->WaitIdle(0, 10s)) << "a dropped tester's loop went on";
  EXPECT_EQ(gateway->SettledProbes(), 6 * kSites) << "a dropped tester probed again";
  EXPECT_EQ(reports->All().size(), static_cast<size_t>(kSites));
}

TEST(TunnelTesterTest, StartStopAndAddressChanges) {
  auto gateway = Gateway::OnLoopback();
  auto refusing = NewClient(
      "198.18.9.9:1",
      [](std::string_view, std::string_view) -> Result<std::unique_ptr<ProbeConn>> { return Failf("dial refused"); });
  auto never = std::make_shared<Reports>();
  EXPECT_EQ(refusing->StartMonitor(never->Callback()).error().What(), "dial refused");
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(never->All().empty());

  Cycles cycles(*gateway);
  auto reports = std::make_shared<Reports>();
  auto client = NewClient(gateway->address(), nullptr, cycles.Options());
  ASSERT_TRUE(client->StartMonitor(reports->Callback()));
  ASSERT_TRUE(client->StartMonitor(reports->Callback()));  // already running: no second loop
  cycles.ExpectCycleAt(2s, 1);
  cycles.ExpectCycleAt(4s, 1);

  // The next probe dials the new address.
  auto moved = Gateway::OnLoopback();
  client->UpdateServerAddr(moved->address());
  EXPECT_TRUE(client->TestPeerConnection(task::Context::Background().WithTimeout(1s)).Connected);
  EXPECT_EQ(moved->probes(), 1);

  client->StopMonitor();
  client->Wait();
  size_t reported = reports->All().size();
  cycles.AdvanceTo(100s);
  EXPECT_TRUE(cycles.Settle(0)) << "a stopped loop went on";
  EXPECT_EQ(moved->SettledProbes(), 1) << "a stopped loop probed";
  EXPECT_EQ(reports->All().size(), reported);
  ASSERT_TRUE(client->StartMonitor(reports->Callback()));  // a stopped tester starts again
  ASSERT_TRUE(cycles.Settle());
  cycles.AdvanceTo(102s);
  ASSERT_TRUE(reports->WaitFor(reported + 1));
  client->Close();
  EXPECT_TRUE(client->TestPeerConnection(task::Context::Background().WithTimeout(1s)).Connected)
      << "a closed tester dials again when asked";
  client->Wait();
}

TEST(TunnelTesterTest, AStopOrTheLastReleaseDuringACycle) {
  auto gateway = Gateway::OnLoopback();
  gateway->set_mode(Gateway::Mode::kSilent);
  auto reports = std::make_shared<Reports>();
  auto startCycle = [&] {
    auto client = NewClient(gateway->address(), nullptr, FastTester());
    EXPECT_TRUE(client->StartMonitor(reports->Callback()));
    for (int before = gateway->probes(); gateway->probes() == before;) std::this_thread::sleep_for(1ms);
    return client;
  };

  // A stop ends the cycle at once, and it reports nothing.
  auto client = startCycle();
  auto stopped = Clock::now();
  client->StopMonitor();
  client->Wait();
  EXPECT_LT(Clock::now() - stopped, 60ms) << "the cycle ran on after the stop";
  EXPECT_TRUE(reports->All().empty());

  // Without a stop, the cycle finishes on its own and the loop then ends with
  // the tester, on the loop's thread.
  startCycle().reset();
  ASSERT_TRUE(reports->WaitFor(1));
  std::this_thread::sleep_for(20ms);
  int probes = gateway->probes();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(gateway->probes(), probes) << "the loop outlived its tester";

  // Dropped while the loop waits: it ends with the tester.
  EXPECT_TRUE(NewClient(gateway->address(), nullptr, FastTester())->StartMonitor(reports->Callback()));
}

TEST(TunnelTesterTest, ProbesTravelThroughTheTunnelToTheSitesGateway) {
  if (auto reason = korvel::testing::NamespaceTestsUnavailable()) GTEST_SKIP() << *reason;
  korvel::testing::NullTunnel tunnel;
  ASSERT_EQ(tunnel.error(), "");
  auto probe = ProbeStack::New(tunnel.middle_ptr());
  ASSERT_TRUE(
      tunnel.client().Run([&] { return probe->Init(korvel::testing::NullTunnel::kClientAddress).has_value(); }));
  Gateway gateway(
      tunnel.site().Run([] { return korvel::testing::UdpSocket(korvel::testing::NullTunnel::kSiteAddress, 51821); }));
  auto client = NewClient(std::string(korvel::testing::NullTunnel::kSiteAddress) + ":51821", ProbeStackDialer(probe));
  auto result =
      tunnel.client().Run([&] { return client->TestPeerConnection(task::Context::Background().WithTimeout(3s)); });
  EXPECT_TRUE(result.Connected);
  EXPECT_GT(result.RTT, 0ns);
  EXPECT_GE(gateway.probes(), 1);
  client->Close();
  probe->Close();
}

}  // namespace
}  // namespace korvel::engine::peers::monitor
