// The rapid tests against the engine's real shared socket on loopback and
// plain UDP sockets as the site's endpoints, which answer the magic test
// request they are told to.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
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
        if (!request) {
          std::lock_guard lock(mu_);
          ++quiet_;
          quietCv_.notify_all();
          continue;
        }
        if (request->data.size() < internal::bind::kMagicPacketSize) continue;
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
  // The requests once all sent here before the call have been read: a wait
  // that began after the call and found nothing.
  std::vector<Clock::time_point> Settled() {
    std::unique_lock lock(mu_);
    const uint64_t from = quiet_;
    EXPECT_TRUE(quietCv_.wait_for(lock, 10s, [&] { return quiet_ >= from + 2; })) << "the endpoint never read all";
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
  std::mutex mu_;  // guards requests_ and quiet_
  std::condition_variable quietCv_;
  std::vector<Clock::time_point> requests_;
  uint64_t quiet_ = 0;  // waits for a request that timed out
  std::jthread thread_;
};

class RapidTestsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ours_.ok()); }
  void TearDown() override {
    if (monitor_) monitor_->Close();
  }

  std::shared_ptr<PeerMonitor> Make(PeerMonitorOptions options = {}) {
    options.testerDialer = [](std::string_view, std::string_view) -> Result<std::unique_ptr<ProbeConn>> {
      return Failf("no tunnel in these tests");
    };
    options.rapidTestInterval = kInterval;
    options.rapidTestTimeout = kTimeout;
    options.tester.scheduler = scheduler_;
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

  // What the endpoint got, once nothing can send it more: the rapid tests'
  // scheduler has no job left (no attempt, time-out or pause to come) and
  // the endpoint has read all that came.
  std::vector<Clock::time_point> Final(Endpoint& endpoint) {
    EXPECT_TRUE(scheduler_->WaitDrained(20s)) << "the rapid tests left jobs behind";
    return endpoint.Settled();
  }

  // The engine's own time-out: an answer a loaded machine gives in time must
  // not count as lost. The spacing checks hold whatever the load: a time-out
  // runs from its request's send, and the requests' arrival stamps are the
  // kernel's, taken as they are sent.
  static constexpr auto kInterval = 30ms;
  static constexpr auto kTimeout = 400ms;
  ReceivingBind ours_;  // the engine's shared socket
  std::shared_ptr<RecordingChannel> channel_ = std::make_shared<RecordingChannel>();
  std::shared_ptr<LoopScheduler> scheduler_ = std::make_shared<LoopScheduler>();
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
    const auto requests = Final(site);
    EXPECT_EQ(requests.size(), c.requests) << "tests after the answer, or attempts missing";
    for (size_t i = 1; i < requests.size(); ++i) {
      // Less a millisecond for putting the stamps on the steady clock.
      EXPECT_GE(requests[i] - requests[i - 1], kTimeout + kInterval - 1ms) << "attempt " << i + 1 << " came early";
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
  EXPECT_EQ(Final(silentLan).size(), 1u);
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
  const auto decided = Clock::now();
  EXPECT_GE(decided - started, kBound);
  EXPECT_FALSE(run->outcome.direct);
  EXPECT_TRUE(run->outcome.local.empty());
  for (Endpoint* endpoint : {&silent, &silentLan}) {
    const auto requests = Final(*endpoint);
    EXPECT_LE(requests.size(), 3u);
    for (const auto at : requests) EXPECT_LT(at - started, decided - started) << "attempts went on after the bound";
  }
}

// A site removed during its test: its entry goes at once, nothing more is
// sent for it and done never runs. The engine's socket reader is held off a
// datagram waiting there, as a busy machine would, so the first attempt's
// time-out cannot end it before the removal: no attempt is under way then.
TEST_F(RapidTestsTest, ARemovedSiteDropsItsTest) {
  Endpoint silent;
  UdpPeer junk;
  ASSERT_TRUE(junk.ok());
  PeerMonitorOptions options;
  options.endpointTester.readLagLimit = 600s;
  auto monitor = Make(options);
  ASSERT_TRUE(monitor->AddPeer(4, "198.18.1.4:51821", silent.address(), {}, {}));
  ASSERT_TRUE(ours_.HoldReader());
  junk.SendTo(*wireguard::Endpoint::Parse(ours_.address()), {0});
  auto run = Start(4, silent.address(), {}, 600s);
  ASSERT_TRUE(Eventually([&] { return !silent.requests().empty(); }));
  EXPECT_EQ(monitor->RapidTestsUnderWay(), 1u);
  monitor->RemovePeer(4);
  EXPECT_EQ(monitor->RapidTestsUnderWay(), 0u);
  ours_.ReleaseReader();
  EXPECT_EQ(Final(silent).size(), 1u) << "attempts went on for a removed site";
  EXPECT_FALSE(run->decided.WaitFor(0s)) << "done ran for a removed site";
  EXPECT_TRUE(channel_->Of("client/wg/local").empty());
}

// Thousands of sites tested at once cost no thread each: all are decided
// in a small multiple of one test's own time, and the threads stay few. A
// bound on time: the race-checked run, several times slower, leaves it out.
TEST_F(RapidTestsTest, ThousandsOfSitesOnAFewThreadsAreDecidedTogetherInBoundedTime) {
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
