// The rapid tests against the engine's real shared socket on loopback and
// plain UDP sockets as the site's endpoints, which answer the magic test
// request they are told to.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "engine/internal/holepunch/bind_test_support.h"
#include "engine/peers/monitor/control_channel_test_support.h"
#include "engine/peers/monitor/peer_monitor.h"
#include "engine/peers/monitor/tunnel_gateway_test_support.h"
#include "engine/websocket/client_test_support.h"

namespace korvel::engine::peers::monitor {
namespace {

using namespace std::chrono_literals;
using internal::holepunch::testing::Bytes;
using internal::holepunch::testing::ReceivingBind;
using internal::holepunch::testing::UdpPeer;
using testing::RecordingChannel;
using websocket::Eventually;
using Clock = std::chrono::steady_clock;

// A site's endpoint that answers only the requests numbered in `answered`
// (from 1), and notes when each request came.
class Endpoint {
 public:
  explicit Endpoint(std::vector<int> answered = {}) : answered_(std::move(answered)) {
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        auto request = peer_.Receive(20ms);
        if (!request || request->data.size() < internal::bind::kMagicPacketSize) continue;
        const int n = Record(request->at);
        if (std::find(answered_.begin(), answered_.end(), n) == answered_.end()) continue;
        Bytes response(internal::bind::kMagicResponseMarker.begin(), internal::bind::kMagicResponseMarker.end());
        response.insert(response.end(), request->data.begin() + 15, request->data.begin() + 23);
        peer_.SendTo(request->from, response);
      }
    });
  }
  std::string address() const { return peer_.endpoint().ToString(); }
  std::vector<Clock::time_point> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  int Record(Clock::time_point at) {
    std::lock_guard lock(mu_);
    requests_.push_back(at);
    return static_cast<int>(requests_.size());
  }

  UdpPeer peer_;
  const std::vector<int> answered_;
  std::mutex mu_;  // guards requests_
  std::vector<Clock::time_point> requests_;
  std::jthread thread_;
};

class RapidTestsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ours_.ok()); }
  void TearDown() override {
    if (monitor_) monitor_->Close();
  }

  std::shared_ptr<PeerMonitor> Make() {
    PeerMonitorOptions options;
    options.testerDialer = [](std::string_view, std::string_view) -> Result<std::unique_ptr<ProbeConn>> {
      return Failf("no tunnel in these tests");
    };
    options.rapidTestInterval = kInterval;
    options.rapidTestTimeout = kTimeout;
    monitor_ = NewPeerMonitor(channel_, nullptr, "198.18.0.1", ours_.bind(), nullptr, {}, options);
    return monitor_;
  }

  // Starts the site's initial test; the outcome is there once done ran.
  struct Run {
    task::Event decided;
    RapidOutcome outcome;
    std::atomic<int> calls{0};
  };
  std::shared_ptr<Run> Start(int64_t site, const std::string& endpoint, std::vector<std::string> locals,
                             std::chrono::nanoseconds bound = 10s) {
    auto run = std::make_shared<Run>();
    monitor_->StartRapidTest(RapidKind::kInitial, site, endpoint, std::move(locals), bound,
                             [run](const RapidOutcome& outcome) {
                               run->outcome = outcome;
                               ++run->calls;
                               run->decided.Set();
                             });
    return run;
  }

  // The engine's own time-out: an answer a loaded machine gives in time must
  // not count as lost. The spacing checks hold whatever the load.
  static constexpr auto kInterval = 30ms;
  static constexpr auto kTimeout = 400ms;
  ReceivingBind ours_;  // the engine's shared socket
  std::shared_ptr<RecordingChannel> channel_ = std::make_shared<RecordingChannel>();
  std::shared_ptr<PeerMonitor> monitor_;
};

// The public endpoint is tested until an attempt is answered, at most five
// times, each attempt given its time-out and then the interval.
TEST_F(RapidTestsTest, ThePublicEndpointIsTriedUntilAnAttemptIsAnswered) {
  struct Case {
    const char* name;
    std::vector<int> answered;
    bool direct;
    size_t requests;
  };
  for (const Case& c : {Case{"first attempt", {1}, true, 1}, Case{"third attempt", {3}, true, 3},
                        Case{"last attempt", {5}, true, 5}, Case{"never", {}, false, 5}}) {
    SCOPED_TRACE(c.name);
    Endpoint site(c.answered);
    auto monitor = Make();
    ASSERT_TRUE(monitor->AddPeer(1, "198.18.1.1:51821", site.address(), {}, {}));
    auto run = Start(1, site.address(), {});
    ASSERT_TRUE(run->decided.WaitFor(20s));
    EXPECT_EQ(run->outcome.direct, c.direct);
    EXPECT_TRUE(run->outcome.local.empty());
    std::this_thread::sleep_for(2 * (kTimeout + kInterval));
    const auto requests = site.requests();
    EXPECT_EQ(requests.size(), c.requests) << "tests after the answer, or attempts missing";
    for (size_t i = 1; i < requests.size(); ++i) {
      EXPECT_GE(requests[i] - requests[i - 1], kTimeout + kInterval - 5ms) << "attempt " << i + 1 << " came early";
    }
    EXPECT_EQ(run->calls, 1);
    EXPECT_EQ(monitor->RapidTestsUnderWay(), 0u);
    monitor->Close();
  }
}

// The LAN endpoints are tried in order beside the public endpoint; the one
// that answers is recorded in use and reported to the server, and wins over
// a public endpoint that answers too.
TEST_F(RapidTestsTest, TheFirstLanEndpointThatAnswersWinsBesideTheDirectPath) {
  Endpoint silentLan;
  Endpoint lan({1});
  Endpoint site({1});
  auto monitor = Make();
  ASSERT_TRUE(monitor->AddPeer(2, "198.18.1.2:51821", site.address(), {silentLan.address(), lan.address()}, {}));
  auto run = Start(2, site.address(), {silentLan.address(), lan.address()});
  ASSERT_TRUE(run->decided.WaitFor(20s));
  EXPECT_EQ(run->outcome.local, lan.address());
  EXPECT_TRUE(run->outcome.direct);
  EXPECT_EQ(silentLan.requests().size(), 1u);
  ASSERT_EQ(channel_->Of("client/wg/local").size(), 1u);
  EXPECT_EQ(channel_->Of("client/wg/local")[0].data["endpoint"], lan.address());
  EXPECT_TRUE(channel_->Of("client/wg/relay").empty()) << "the rapid test asks for no relay itself";
}

// What still runs at the bound has failed: the test ends then, not after
// its attempts, and no further request is sent.
TEST_F(RapidTestsTest, TheBoundEndsTheTestsStillRunning) {
  Endpoint silent;
  Endpoint silentLan;
  auto monitor = Make();
  ASSERT_TRUE(monitor->AddPeer(3, "198.18.1.3:51821", silent.address(), {silentLan.address()}, {}));
  constexpr auto kBound = 2 * (kTimeout + kInterval) + kTimeout / 2;  // within the third attempt
  const auto started = Clock::now();
  auto run = Start(3, silent.address(), {silentLan.address(), silentLan.address(), silentLan.address()}, kBound);
  ASSERT_TRUE(run->decided.WaitFor(20s));
  EXPECT_GE(Clock::now() - started, kBound);
  EXPECT_FALSE(run->outcome.direct);
  EXPECT_TRUE(run->outcome.local.empty());
  const size_t sent = silent.requests().size();
  EXPECT_LE(sent, 3u);
  std::this_thread::sleep_for(3 * (kTimeout + kInterval));
  EXPECT_EQ(silent.requests().size(), sent) << "attempts went on after the bound";
  EXPECT_LE(silentLan.requests().size(), 3u);
}

// A site removed during its test: its entry goes at once, nothing more is
// sent for it and done never runs.
TEST_F(RapidTestsTest, ARemovedSiteDropsItsTest) {
  Endpoint silent;
  auto monitor = Make();
  ASSERT_TRUE(monitor->AddPeer(4, "198.18.1.4:51821", silent.address(), {}, {}));
  auto run = Start(4, silent.address(), {});
  ASSERT_TRUE(Eventually([&] { return !silent.requests().empty(); }));
  EXPECT_EQ(monitor->RapidTestsUnderWay(), 1u);
  monitor->RemovePeer(4);
  EXPECT_EQ(monitor->RapidTestsUnderWay(), 0u);
  const size_t sent = silent.requests().size();
  EXPECT_FALSE(run->decided.WaitFor(6 * (kTimeout + kInterval))) << "done ran for a removed site";
  EXPECT_EQ(silent.requests().size(), sent);
  EXPECT_TRUE(channel_->Of("client/wg/local").empty());
}

// Thousands of sites tested at once cost no thread each: all are decided
// within one test's own time, and the threads stay few.
TEST_F(RapidTestsTest, ThousandsOfSitesAreDecidedTogetherOnAFewThreads) {
  constexpr int kSites = 2000;
  Endpoint silent;
  auto monitor = Make();
  const int before = Threads();
  std::atomic<int> decided{0};
  std::atomic<int> peak{before};
  std::jthread sampler([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      int seen = peak.load();
      peak.compare_exchange_strong(seen, std::max(seen, Threads()));
      std::this_thread::sleep_for(5ms);
    }
  });
  const auto started = Clock::now();
  for (int64_t site = 1; site <= kSites; ++site) {
    ASSERT_TRUE(monitor->AddPeer(site, "198.18.1.9:51821", silent.address(), {}, {}));
    monitor->StartRapidTest(RapidKind::kInitial, site, silent.address(), {}, 10s,
                            [&](const RapidOutcome&) { ++decided; });
  }
  ASSERT_TRUE(Eventually([&] { return decided == kSites; }, 60s)) << decided << " of " << kSites << " decided";
  const auto took = Clock::now() - started;
  sampler.request_stop();
  sampler.join();
  // One test alone takes 5 time-outs and 4 intervals (2.1 s); queued
  // behind 8 at a time the last would wait for 250 such rounds.
  EXPECT_LT(took, 30s) << "the sites waited for each other";
  EXPECT_LE(peak - before, 16) << "threads grew with the sites";
}

}  // namespace
}  // namespace korvel::engine::peers::monitor
