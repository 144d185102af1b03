#include "engine/peers/monitor/tunnel_tester.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/fixtures/null_tunnel/null_tunnel.h"

namespace korvel::engine::peers::monitor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using Bytes = std::vector<uint8_t>;

long Ms(Clock::duration d) { return static_cast<long>(std::chrono::duration_cast<milliseconds>(d).count()); }

// The site's gateway: answers tunnel echo probes on a bound UDP socket.
class Gateway {
 public:
  enum class Mode { kAnswer, kSilent, kEchoAsIs, kOtherMagic, kShort };

  explicit Gateway(fsutil::UniqueFd fd) : fd_(std::move(fd)) {
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  // On 127.0.0.1, any free port.
  static std::unique_ptr<Gateway> OnLoopback() {
    return std::make_unique<Gateway>(korvel::testing::UdpSocket("127.0.0.1", 0));
  }
  ~Gateway() {
    thread_.request_stop();
    thread_.join();
  }

  std::string address() const {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local), &length);
    char ip[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &local.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(local.sin_port));
  }
  void set_mode(Mode mode) { mode_ = mode; }
  int probes() const { return probes_; }
  std::vector<Clock::time_point> arrivals() {
    std::lock_guard lock(mu_);
    return arrivals_;
  }
  Bytes last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  void Serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd pfd{fd_.get(), POLLIN, 0};
      if (::poll(&pfd, 1, 20) != 1) continue;
      Bytes probe(64);
      sockaddr_storage from{};
      socklen_t length = sizeof from;
      ssize_t n = ::recvfrom(fd_.get(), probe.data(), probe.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n <= 0) continue;
      probe.resize(static_cast<size_t>(n));
      {
        std::lock_guard lock(mu_);
        arrivals_.push_back(Clock::now());
        last_ = probe;
      }
      ++probes_;
      Bytes reply = probe;
      switch (mode_.load()) {
        case Mode::kSilent:
          continue;
        case Mode::kAnswer:
          reply[4] = 2;
          break;
        case Mode::kEchoAsIs:
          break;
        case Mode::kOtherMagic:
          reply[4] = 2;
          reply[0] = 0xDF;
          break;
        case Mode::kShort:
          reply[4] = 2;
          reply.pop_back();
          break;
      }
      ::sendto(fd_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }

  fsutil::UniqueFd fd_;
  std::atomic<Mode> mode_{Mode::kAnswer};
  std::atomic<int> probes_{0};
  std::mutex mu_;  // guards arrivals_ and last_
  std::vector<Clock::time_point> arrivals_;
  Bytes last_;
  std::jthread thread_;
};

// Short intervals, in the same proportions as the defaults.
ClientOptions Fast() {
  return {.timeout = 30ms,
          .minInterval = 40ms,
          .maxInterval = 200ms,
          .retryPause = 10ms,
          .cycleSlack = 50ms,
          .probeNowBudget = 35ms,
          .icmpFallbackBudget = 100ms};
}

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
  auto client = NewClient(gateway->address(), nullptr, Fast());
  auto before = std::chrono::system_clock::now();
  auto result = client->TestPeerConnection(task::Context::Background().WithTimeout(1s));
  EXPECT_TRUE(result.Connected);
  EXPECT_GT(result.RTT, 0ns);
  EXPECT_LT(result.RTT, 1s);
  Bytes probe = gateway->last();
  ASSERT_EQ(probe.size(), 13u);
  EXPECT_EQ(Bytes(probe.begin(), probe.begin() + 5), (Bytes{0xDE, 0xAD, 0xBE, 0xEF, 1}));
  int64_t sent = 0;
  for (size_t i = 5; i < 13; ++i) sent = sent << 8 | probe[i];
  auto sentAt = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(nanoseconds(sent)));
  EXPECT_GE(sentAt, before - 1ms);
  EXPECT_LE(sentAt, std::chrono::system_clock::now());
}

TEST(TunnelTesterTest, RepliesThatAreNotEchoesAreIgnored) {
  auto gateway = Gateway::OnLoopback();
  for (auto mode : {Gateway::Mode::kEchoAsIs, Gateway::Mode::kOtherMagic, Gateway::Mode::kShort}) {
    gateway->set_mode(mode);
    auto client = NewClient(gateway->address(), nullptr, Fast());
    int before = gateway->probes();
    auto started = Clock::now();
    auto result = client->TestPeerConnection(task::Context::Background().WithTimeout(1s));
    EXPECT_FALSE(result.Connected) << static_cast<int>(mode);
    EXPECT_EQ(result.RTT, 0ns);
    // Each reply ends its attempt at once: three attempts, no read time-outs.
    EXPECT_EQ(gateway->probes() - before, 3) << static_cast<int>(mode);
    EXPECT_LT(Clock::now() - started, 3 * 30ms) << static_cast<int>(mode);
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
  Status Close() override { return {}; }

 private:
  std::shared_ptr<std::atomic<int>> writes_;
};

TEST(TunnelTesterTest, AFailedWriteUsesUpItsAttempt) {
  auto writes = std::make_shared<std::atomic<int>>(0);
  auto client = NewClient("198.18.9.9:1", [writes](std::string_view, std::string_view) -> Result<std::unique_ptr<ProbeConn>> {
    return std::make_unique<FailingConn>(writes);
  }, Fast());
  auto started = Clock::now();
  EXPECT_EQ(client->TestPeerConnection(task::Context::Background().WithTimeout(1s)), ConnectionStatus{});
  EXPECT_EQ(*writes, 3) << "failed writes were retried without end";
  EXPECT_LT(Clock::now() - started, 100ms);
}

TEST(TunnelTesterTest, TheICMPFallbackHasTheLastWord) {
  auto gateway = Gateway::OnLoopback();
  gateway->set_mode(Gateway::Mode::kSilent);
  auto client = NewClient(gateway->address(), nullptr, Fast());
  EXPECT_EQ(client->TestPeerConnection(task::Context::Background().WithTimeout(1s)), ConnectionStatus{});
  EXPECT_EQ(gateway->probes(), 3);

  std::atomic<int> calls{0};
  std::atomic<int64_t> budget{0};
  client->SetICMPFallback([&](const task::Context&, nanoseconds given) {
    ++calls;
    budget = given.count();
    return ConnectionStatus{true, 7ms};
  });
  EXPECT_EQ(client->TestPeerConnection(task::Context::Background().WithTimeout(1s)), (ConnectionStatus{true, 7ms}));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(budget, nanoseconds(100ms).count());

  // A probe that is answered never asks the fallback.
  gateway->set_mode(Gateway::Mode::kAnswer);
  EXPECT_GT(client->TestPeerConnection(task::Context::Background().WithTimeout(1s)).RTT, 0ns);
  EXPECT_EQ(calls, 1);
}

TEST(TunnelTesterTest, ProbeNowStaysWithinItsContext) {
  auto gateway = Gateway::OnLoopback();
  gateway->set_mode(Gateway::Mode::kSilent);
  auto client = NewClient(gateway->address(), nullptr);  // the real budgets: 500 ms reads, 350 ms, 1 s
  std::atomic<int> calls{0};
  std::atomic<int64_t> budget{0};
  client->SetICMPFallback([&](const task::Context&, nanoseconds given) {
    ++calls;
    budget = given.count();
    return ConnectionStatus{};
  });

  auto ended = task::Context::Background().WithCancel();
  ended.Cancel();
  EXPECT_EQ(client->ProbeNow(ended), ConnectionStatus{});
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(gateway->probes(), 0) << "an ended context still sent";
  EXPECT_EQ(calls, 0);

  auto started = Clock::now();
  EXPECT_EQ(client->ProbeNow(task::Context::Background().WithTimeout(100ms)), ConnectionStatus{});
  EXPECT_LT(Clock::now() - started, 180ms);
  EXPECT_EQ(gateway->probes(), 1);
  if (calls > 0) {
    EXPECT_LT(budget, nanoseconds(20ms).count()) << "the fallback got more than was left";
  }

  // With time to spare: one probe of at most 350 ms, then the fallback with up to 1 s.
  calls = 0;
  started = Clock::now();
  client->ProbeNow(task::Context::Background().WithTimeout(5s));
  EXPECT_GE(Clock::now() - started, 340ms);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(budget, nanoseconds(1s).count());
}

TEST(TunnelTesterTest, ASiteThatNeverAnswersIsReportedOnce) {
  auto gateway = Gateway::OnLoopback();
  gateway->set_mode(Gateway::Mode::kSilent);
  auto reports = std::make_shared<Reports>();
  auto client = NewClient(gateway->address(), nullptr, Fast());
  auto started = Clock::now();
  ASSERT_TRUE(client->StartMonitor(reports->Callback()));
  ASSERT_TRUE(reports->WaitFor(1));
  auto first = reports->All().front();
  EXPECT_EQ(first.status, ConnectionStatus{});
  // One interval, then a cycle of three attempts.
  EXPECT_GE(first.at - started, 40ms + 3 * 30ms);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(reports->All().size(), 1u);
  EXPECT_GT(gateway->probes(), 6) << "the loop stopped probing";
  client->Close();
  client->Wait();
}

TEST(TunnelTesterTest, TheIntervalGrowsWhileNothingChanges) {
  auto gateway = Gateway::OnLoopback();
  auto reports = std::make_shared<Reports>();
  // Coarser than Fast(), so that scheduling noise stays well below the steps.
  auto client = NewClient(gateway->address(), nullptr,
                          {.timeout = 300ms, .minInterval = 100ms, .maxInterval = 500ms, .retryPause = 10ms});
  auto started = Clock::now();
  ASSERT_TRUE(client->StartMonitor(reports->Callback()));
  // Connected on the first cycle; after three more equal ones the interval
  // grows by 1.5 per cycle up to the maximum; every cycle reports its time.
  ASSERT_TRUE(reports->WaitFor(9, 5s));
  std::vector<Clock::time_point> ends{started};
  for (auto& report : reports->All()) {
    EXPECT_TRUE(report.status.Connected && report.status.RTT > 0ns);
    ends.push_back(report.at);
  }
  // Each cycle ends an interval (and its own short exchange) after the last.
  std::vector<long> expected{100, 100, 100, 100, 150, 225, 337, 500};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(Ms(ends[i + 1] - ends[i]), expected[i], std::max(25L, expected[i] / 5)) << "cycle " << i;
  }
  client->Close();
  client->Wait();
}

TEST(TunnelTesterTest, AConnectedSiteGoesDownOnTheThirdFailedCycle) {
  std::shared_ptr<Gateway> gateway = Gateway::OnLoopback();
  struct Seen {
    std::mutex mu;  // guards reports
    std::vector<std::pair<ConnectionStatus, int>> reports;  // with the probes sent by then
  };
  auto seen = std::make_shared<Seen>();
  auto client = NewClient(gateway->address(), nullptr, Fast());
  ASSERT_TRUE(client->StartMonitor([seen, gateway](ConnectionStatus status) {
    std::lock_guard lock(seen->mu);
    seen->reports.emplace_back(status, gateway->probes());
  }));
  // Long enough for the interval to grow well past the minimum.
  std::this_thread::sleep_for(700ms);
  int silentFrom;
  size_t connectedReports;
  {
    std::lock_guard lock(seen->mu);
    gateway->set_mode(Gateway::Mode::kSilent);
    silentFrom = gateway->probes();
    connectedReports = seen->reports.size();
  }
  auto isDown = [&] {
    std::lock_guard lock(seen->mu);
    return !seen->reports.empty() && !seen->reports.back().first.Connected;
  };
  for (auto end = Clock::now() + 3s; !isDown() && Clock::now() < end;) std::this_thread::sleep_for(1ms);
  auto down = Clock::now();
  gateway->set_mode(Gateway::Mode::kAnswer);
  {
    std::lock_guard lock(seen->mu);
    ASSERT_EQ(seen->reports.size(), connectedReports + 1) << "failed cycles that kept the state reported";
    EXPECT_EQ(seen->reports.back().first, ConnectionStatus{});
    EXPECT_EQ(seen->reports.back().second - silentFrom, 9) << "not declared down by the third failed cycle";
  }
  // The change brings the interval back to the minimum.
  while (gateway->probes() == silentFrom + 9 && Clock::now() < down + 1s) std::this_thread::sleep_for(1ms);
  EXPECT_LT(Clock::now() - down, 80ms);
  client->Close();
  client->Wait();
}

TEST(TunnelTesterTest, NewIntervalBoundsTakeEffectAtOnce) {
  auto gateway = Gateway::OnLoopback();
  auto reports = std::make_shared<Reports>();
  auto client = NewClient(gateway->address(), nullptr, Fast());
  ASSERT_TRUE(client->StartMonitor(reports->Callback()));
  ASSERT_TRUE(reports->WaitFor(1));
  client->SetPacketInterval(400ms, 400ms);
  auto set = Clock::now();
  int probes = gateway->probes();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(gateway->probes(), probes) << "a cycle came before the new interval";
  while (gateway->probes() == probes && Clock::now() - set < 2s) std::this_thread::sleep_for(1ms);
  EXPECT_NEAR(Ms(Clock::now() - set), 400, 60);

  client->ResetPacketInterval();
  auto reset = Clock::now();
  probes = gateway->probes();
  while (gateway->probes() == probes && Clock::now() - reset < 2s) std::this_thread::sleep_for(1ms);
  EXPECT_NEAR(Ms(Clock::now() - reset), 40, 25);
  client->Close();
  client->Wait();
}

TEST(TunnelTesterTest, StartStopAndAddressChanges) {
  auto gateway = Gateway::OnLoopback();
  auto refusing = NewClient("198.18.9.9:1", [](std::string_view, std::string_view) -> Result<std::unique_ptr<ProbeConn>> {
    return Failf("dial refused");
  });
  auto never = std::make_shared<Reports>();
  EXPECT_EQ(refusing->StartMonitor(never->Callback()).error().What(), "dial refused");
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(never->All().empty());

  auto reports = std::make_shared<Reports>();
  auto client = NewClient(gateway->address(), nullptr, Fast());
  ASSERT_TRUE(client->StartMonitor(reports->Callback()));
  ASSERT_TRUE(client->StartMonitor(reports->Callback()));  // already running: no second loop
  ASSERT_TRUE(reports->WaitFor(3));
  auto gaps = gateway->arrivals();
  for (size_t i = 1; i < gaps.size(); ++i) EXPECT_GE(gaps[i] - gaps[i - 1], 30ms) << "two loops probe";

  auto moved = Gateway::OnLoopback();
  client->UpdateServerAddr(moved->address());
  EXPECT_TRUE(client->TestPeerConnection(task::Context::Background().WithTimeout(1s)).Connected);
  EXPECT_GT(moved->probes(), 0);

  client->StopMonitor();
  std::this_thread::sleep_for(20ms);
  int probes = moved->probes();
  size_t reported = reports->All().size();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(moved->probes(), probes) << "a stopped loop probed";
  EXPECT_EQ(reports->All().size(), reported);
  ASSERT_TRUE(client->StartMonitor(reports->Callback()));  // a stopped tester starts again
  ASSERT_TRUE(reports->WaitFor(reported + 1));
  client->Close();
  EXPECT_TRUE(client->TestPeerConnection(task::Context::Background().WithTimeout(1s)).Connected)
      << "a closed tester dials again when asked";
}

TEST(TunnelTesterTest, AStopDuringACycleEndsItWithoutAReport) {
  auto gateway = Gateway::OnLoopback();
  gateway->set_mode(Gateway::Mode::kSilent);
  auto reports = std::make_shared<Reports>();
  auto client = NewClient(gateway->address(), nullptr, Fast());
  ASSERT_TRUE(client->StartMonitor(reports->Callback()));
  while (gateway->probes() == 0) std::this_thread::sleep_for(1ms);
  auto stopped = Clock::now();
  client->StopMonitor();
  client->Wait();
  EXPECT_LT(Clock::now() - stopped, 60ms) << "the cycle ran on after the stop";
  EXPECT_TRUE(reports->All().empty());
}

TEST(TunnelTesterTest, TheLastOwnerMayLetGoDuringACycle) {
  auto gateway = Gateway::OnLoopback();
  gateway->set_mode(Gateway::Mode::kSilent);
  auto reports = std::make_shared<Reports>();
  {
    auto client = NewClient(gateway->address(), nullptr, Fast());
    ASSERT_TRUE(client->StartMonitor(reports->Callback()));
    while (gateway->probes() == 0) std::this_thread::sleep_for(1ms);
  }  // dropped in the middle of the first cycle
  ASSERT_TRUE(reports->WaitFor(1));
  std::this_thread::sleep_for(20ms);
  int probes = gateway->probes();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(gateway->probes(), probes) << "the loop outlived its tester";

  {
    auto client = NewClient(gateway->address(), nullptr, Fast());
    ASSERT_TRUE(client->StartMonitor(reports->Callback()));
  }  // dropped while the loop waits: it ends with the tester
}

TEST(TunnelTesterTest, ProbesTravelThroughTheTunnelToTheSitesGateway) {
  if (auto reason = korvel::testing::NamespaceTestsUnavailable()) GTEST_SKIP() << *reason;
  korvel::testing::NullTunnel tunnel;
  ASSERT_EQ(tunnel.error(), "");
  auto probe = ProbeStack::New(tunnel.middle_ptr());
  ASSERT_TRUE(tunnel.client().Run([&] { return probe->Init(korvel::testing::NullTunnel::kClientAddress).has_value(); }));
  Gateway gateway(tunnel.site().Run([] { return korvel::testing::UdpSocket(korvel::testing::NullTunnel::kSiteAddress, 51821); }));
  auto client = NewClient(std::string(korvel::testing::NullTunnel::kSiteAddress) + ":51821", ProbeStackDialer(probe), Fast());
  auto result = tunnel.client().Run([&] { return client->TestPeerConnection(task::Context::Background().WithTimeout(2s)); });
  EXPECT_TRUE(result.Connected);
  EXPECT_GT(result.RTT, 0ns);
  EXPECT_EQ(gateway.probes(), 1);
  client->Close();
  probe->Close();
}

}  // namespace
}  // namespace korvel::engine::peers::monitor
