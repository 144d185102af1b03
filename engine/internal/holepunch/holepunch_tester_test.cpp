#include "engine/internal/holepunch/holepunch_tester.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <iostream>
#include <map>

#include "engine/internal/holepunch/bind_test_support.h"
#include "engine/internal/network/route_guard.h"
#include "engine/internal/util/dns_query.h"
#include "engine/internal/util/dns_responder_test_support.h"
#include "tests/fixtures/netns/netns.h"
#include "tests/fixtures/procinfo/cpu_time.h"
#include "tests/fixtures/wait/eventually.h"

namespace korvel::engine::internal::holepunch {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::ReceivingBind;
using testing::UdpPeer;
using Clock = std::chrono::steady_clock;

std::string Address(const UdpPeer& peer) { return peer.endpoint().ToString(); }

Bytes Response(std::span<const uint8_t> request) {
  Bytes response(bind::kMagicResponseMarker.begin(), bind::kMagicResponseMarker.end());
  response.insert(response.end(), request.begin() + 15, request.begin() + 23);
  return response;
}

class HolepunchTesterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(local_.ok());
    tester_ = NewHolepunchTester(local_.bind(), {});
    ASSERT_TRUE(tester_->Start());
  }
  void TearDown() override { tester_->Stop(); }

  ReceivingBind local_;
  std::shared_ptr<HolepunchTester> tester_;
};

TEST_F(HolepunchTesterTest, AnotherEnginesSocketAnswers) {
  ReceivingBind remote;
  ASSERT_TRUE(remote.ok());
  auto result = tester_->TestEndpoint(task::Context::Background(), remote.address(), 2s);
  ASSERT_TRUE(result.Success) << result.Error->What();
  EXPECT_GT(result.RTT, 0ns);
  EXPECT_EQ(result.Endpoint, remote.address());
  EXPECT_FALSE(result.Error);
  // Neither WireGuard saw a magic datagram.
  EXPECT_TRUE(remote.delivered().empty());
  EXPECT_TRUE(local_.delivered().empty());

  // Tests from several path-monitor tasks at once each get their own answer.
  std::vector<std::future<EndpointTestResult>> tests;
  for (int i = 0; i < 8; ++i) {
    tests.push_back(std::async(
        std::launch::async, [&] { return tester_->TestEndpoint(task::Context::Background(), remote.address(), 2s); }));
  }
  for (auto& test : tests) EXPECT_TRUE(test.get().Success);
}

TEST_F(HolepunchTesterTest, RequestOnTheWireAndOnlyTheTestedEndpointCompletes) {
  UdpPeer peer;
  UdpPeer elsewhere;  // same address, another port
  ASSERT_TRUE(peer.ok() && elsewhere.ok());
  auto test = std::async(std::launch::async,
                         [&] { return tester_->TestEndpoint(task::Context::Background(), Address(peer), 2s); });
  auto request = peer.Receive();
  ASSERT_TRUE(request);
  ASSERT_EQ(request->data.size(), bind::kMagicPacketSize);
  EXPECT_EQ(std::string(request->data.begin(), request->data.begin() + 15), "KORVEL_TEST_REQ");
  EXPECT_EQ(request->from.Port(), local_.bind()->Port());  // from the port WireGuard uses

  // A response carrying other bytes is dropped, and so are the right bytes
  // from anywhere but the tested endpoint: the test is still waiting.
  Bytes stranger = Response(request->data);
  stranger.back() ^= 0xff;
  peer.SendTo(request->from, stranger);
  elsewhere.SendTo(request->from, Response(request->data));
  EXPECT_EQ(test.wait_for(200ms), std::future_status::timeout);
  peer.SendTo(request->from, Response(request->data));
  auto result = test.get();
  EXPECT_TRUE(result.Success);
  EXPECT_GT(result.RTT, 0ns);
  peer.SendTo(request->from, Response(request->data));  // a duplicate: dropped

  // Every test draws new bytes.
  auto second = std::async(std::launch::async,
                           [&] { return tester_->TestEndpoint(task::Context::Background(), Address(peer), 50ms); });
  auto again = peer.Receive();
  ASSERT_TRUE(again);
  EXPECT_NE(again->data, request->data);
  EXPECT_EQ(second.get().Error->What(), "timeout waiting for response");
}

// The default port is fixed, so the test owns it in a network namespace of its
// own instead of hoping it is free on the host.
TEST(HolepunchTesterDefaultPortTest, EndpointsWithoutAPortUseTheDefault) {
  if (auto reason = korvel::testing::NamespaceTestsUnavailable()) GTEST_SKIP() << *reason;
  korvel::testing::TestNamespace ns;
  ASSERT_TRUE(ns.ok());
  ASSERT_EQ(ns.Exec("ip link set lo up").status, 0);
  std::string skipped;
  ns.Run([&] {
    ReceivingBind local;
    ASSERT_TRUE(local.ok());
    auto tester = NewHolepunchTester(local.bind(), {});
    ASSERT_TRUE(tester->Start());
    for (const char* listen : {"127.0.0.1", "::1"}) {
      auto ip = *wireguard::IpAddress::Parse(listen);
      if (!UdpPeer(listen).ok()) {
        skipped = std::string("no ") + listen + " in the namespace";
        continue;
      }
      // A socket of our own on the default port sees the request.
      fsutil::UniqueFd fd(::socket(ip.IsV4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      sockaddr_storage address{};
      socklen_t length = wireguard::Endpoint(ip, kDefaultTestPort).ToSockaddr(address, false);
      ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length), 0) << listen;
      auto result = tester->TestEndpoint(task::Context::Background(), listen, 30ms);
      EXPECT_EQ(result.Error->What(), "timeout waiting for response") << listen;
      pollfd pfd{fd.get(), POLLIN, 0};
      EXPECT_EQ(::poll(&pfd, 1, 5000), 1) << listen << " was not tested at port " << kDefaultTestPort;
    }
    tester->Stop();
  });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST_F(HolepunchTesterTest, SilenceCancellationAndStop) {
  UdpPeer silent;
  ASSERT_TRUE(silent.ok());
  auto started = Clock::now();
  auto timedOut = tester_->TestEndpoint(task::Context::Background(), Address(silent), 60ms);
  EXPECT_GE(Clock::now() - started, 60ms);
  EXPECT_FALSE(timedOut.Success);
  EXPECT_EQ(timedOut.RTT, 0ns);
  EXPECT_EQ(timedOut.Error->What(), "timeout waiting for response");
  ASSERT_TRUE(silent.Receive());

  auto cancelled = task::Context::Background().WithCancel();
  cancelled.Cancel();
  EXPECT_EQ(tester_->TestEndpoint(cancelled, Address(silent), 1s).Error->What(), "context canceled");
  EXPECT_FALSE(silent.Receive(50ms)) << "a cancelled test sent a request";

  auto deadline = task::Context::Background().WithTimeout(40ms);
  EXPECT_EQ(tester_->TestEndpoint(deadline, Address(silent), 5s).Error->What(), "context deadline exceeded");
  ASSERT_TRUE(silent.Receive());

  auto waiting = std::async(std::launch::async,
                            [&] { return tester_->TestEndpoint(task::Context::Background(), Address(silent), 5s); });
  auto request = silent.Receive();
  ASSERT_TRUE(request);
  tester_->Stop();
  EXPECT_EQ(waiting.get().Error->What(), "request cancelled");
  silent.SendTo(request->from, Response(request->data));  // late: dropped by the socket layer
  EXPECT_EQ(tester_->TestEndpoint(task::Context::Background(), Address(silent), 1s).Error->What(),
            "tester not running");
}

TEST_F(HolepunchTesterTest, StartStopAndAClosedSocket) {
  EXPECT_EQ(tester_->Start().error().What(), "tester already running");
  tester_->Stop();
  tester_->Stop();
  ASSERT_TRUE(tester_->Start());  // a stopped tester starts again
  EXPECT_EQ(NewHolepunchTester(nullptr, {})->Start().error().What(), "sharedBind is nil");

  ReceivingBind closing;
  ASSERT_TRUE(closing.ok());
  auto tester = NewHolepunchTester(closing.bind(), {});
  ASSERT_TRUE(tester->Start());
  while (!closing.bind()->IsClosed()) (void)closing.bind()->Release();
  EXPECT_EQ(tester->TestEndpoint(task::Context::Background(), "127.0.0.1:9", 1s).Error->What(),
            "sharedBind is nil or closed");
  tester->Stop();
}

TEST_F(HolepunchTesterTest, NamesAreResolvedOncePerCacheLifetime) {
  util::testing::DNSResponder dns;
  ASSERT_TRUE(dns.ok());
  dns.Set("peer.test.", LDNS_RR_TYPE_A, {.records = {"peer.test. 60 IN A 127.0.0.1"}});
  ReceivingBind remote;
  ASSERT_TRUE(remote.ok());
  std::string endpoint = "peer.test:" + std::to_string(remote.bind()->Port());

  tester_->SetPublicDNS({dns.address()});
  ASSERT_TRUE(tester_->TestEndpoint(task::Context::Background(), endpoint, 2s).Success);
  int lookups = dns.queries();
  ASSERT_GT(lookups, 0);
  ASSERT_TRUE(tester_->TestEndpoint(task::Context::Background(), endpoint, 2s).Success);
  EXPECT_EQ(dns.queries(), lookups) << "resolved again within the cache lifetime";
  tester_->SetPublicDNS({dns.address()});
  ASSERT_TRUE(tester_->TestEndpoint(task::Context::Background(), endpoint, 2s).Success);
  EXPECT_GT(dns.queries(), lookups) << "SetPublicDNS kept the cache";

  auto shortLived = NewHolepunchTester(local_.bind(), {dns.address()}, {.addrCacheTTL = 1ms});
  tester_->Stop();
  ASSERT_TRUE(shortLived->Start());
  ASSERT_TRUE(shortLived->TestEndpoint(task::Context::Background(), endpoint, 2s).Success);
  lookups = dns.queries();
  std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(shortLived->TestEndpoint(task::Context::Background(), endpoint, 2s).Success);
  EXPECT_GT(dns.queries(), lookups) << "a stale entry was used";

  auto unresolvable = shortLived->TestEndpoint(task::Context::Background(), "nowhere.test", 1s);
  ASSERT_TRUE(unresolvable.Error);
  EXPECT_TRUE(unresolvable.Error->What().starts_with("failed to resolve UDP address nowhere.test:21820: "))
      << unresolvable.Error->What();
  shortLived->Stop();
}

// A path test's lookup ends with its context: a name whose resolver never
// answers costs the test its context's time, not the resolver's attempts.
TEST_F(HolepunchTesterTest, ALookupEndsWithTheTestsContext) {
  util::testing::DNSResponder silent;
  ASSERT_TRUE(silent.ok());
  silent.SetDefault({.silent = true});
  tester_->SetPublicDNS({silent.address()});
  const Clock::time_point start = Clock::now();
  auto result = tester_->TestEndpoint(task::Context::Background().WithTimeout(200ms), "dead.test:51820", 2s);
  const util::LookupOptions attempts;
  EXPECT_LT(Clock::now() - start, attempts.timeout * attempts.attempts) << "the lookup outlived the test's context";
  ASSERT_TRUE(result.Error);
  EXPECT_EQ(result.Error->What(), "failed to resolve UDP address dead.test:51820: DNS lookup failed using all upstream "
                                  "servers: lookup dead.test on " + silent.address() + ": i/o timeout");
}

// Every distinct endpoint a server names is one more name to cache: the
// cache keeps the newest few.
TEST(HolepunchTesterCacheTest, HoldsAtMostItsBoundOfEndpoints) {
  util::testing::DNSResponder dns;
  ASSERT_TRUE(dns.ok());
  dns.Set("peer.test.", LDNS_RR_TYPE_A, {.records = {"peer.test. 60 IN A 127.0.0.1"}});
  ReceivingBind local;
  ASSERT_TRUE(local.ok());
  auto tester = NewHolepunchTester(local.bind(), {dns.address()}, HolepunchTesterOptions{.addrCacheMax = 4});
  ASSERT_TRUE(tester->Start());
  for (int port = 40000; port < 40040; ++port) {
    (void)tester->TestEndpoint(task::Context::Background(), fmt::format("peer.test:{}", port), 1ms);
    EXPECT_LE(tester->CachedAddresses(), 4u);
  }
  EXPECT_EQ(tester->CachedAddresses(), 4u);
  tester->Stop();
}

// The timers a test needs: one thread that runs each job at its time.
class TimerThread {
 public:
  TimerThread()
      : thread_([this](std::stop_token stop) {
          std::unique_lock lock(mu_);
          while (!stop.stop_requested()) {
            if (jobs_.empty()) {
              cv_.wait_for(lock, 10ms);
              continue;
            }
            auto first = jobs_.begin();
            if (const Clock::time_point due = first->first.first; Clock::now() < due) {
              cv_.wait_until(lock, due);  // a copy: a cancel may take the entry meanwhile
              continue;
            }
            std::function<void()> job = std::move(first->second);
            jobs_.erase(first);
            running_ = true;
            lock.unlock();
            job();
            lock.lock();
            running_ = false;
            ran_.notify_all();
          }
        }) {}
  ~TimerThread() {
    thread_.request_stop();
    cv_.notify_all();
  }
  TestTimers hooks() {
    return {.at = [this](Clock::time_point due, std::function<void()> job) {
              std::lock_guard lock(mu_);
              jobs_.emplace(std::pair(due, ++next_), std::move(job));
              filed_.push_back(due);
              cv_.notify_all();
              return next_;
            },
            .cancel = [this](uint64_t id) {
              std::lock_guard lock(mu_);
              return std::erase_if(jobs_, [&](const auto& job) { return job.first.second == id; }) > 0;
            }};
  }
  std::thread::id id() const { return thread_.get_id(); }
  // When each job filed so far was due, in the order filed.
  std::vector<Clock::time_point> Filed() {
    std::lock_guard lock(mu_);
    return filed_;
  }
  // Waits until every job due by t has run (t itself has passed).
  bool WaitPast(Clock::time_point t) {
    std::this_thread::sleep_until(t);
    std::unique_lock lock(mu_);
    return ran_.wait_for(lock, 10s, [&] { return !running_ && (jobs_.empty() || jobs_.begin()->first.first > t); });
  }

 private:
  std::mutex mu_;  // guards jobs_, filed_, next_ and running_
  std::condition_variable cv_;
  std::condition_variable ran_;
  bool running_ = false;
  std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> jobs_;
  std::vector<Clock::time_point> filed_;
  uint64_t next_ = 0;
  std::jthread thread_;
};

// What StartTest handed to done, by endpoint.
class Results {
 public:
  TestDone For(std::thread::id expected) {
    return [this, expected](EndpointTestResult result) {
      std::lock_guard lock(mu_);
      onTimer_ = onTimer_ && std::this_thread::get_id() == expected;
      got_.emplace(result.Endpoint, std::move(result));
      cv_.notify_all();
    };
  }
  std::optional<EndpointTestResult> Wait(const std::string& endpoint, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return got_.contains(endpoint); });
    if (!got_.contains(endpoint)) return std::nullopt;
    return got_.at(endpoint);
  }
  bool Has(const std::string& endpoint) {
    std::lock_guard lock(mu_);
    return got_.contains(endpoint);
  }
  bool AllOnTheTimer() {
    std::lock_guard lock(mu_);
    return onTimer_;
  }

 private:
  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::map<std::string, EndpointTestResult> got_;
  bool onTimer_ = true;
};

// A time-out is judged by what reached the socket: a response that came in
// time but waited unread while the machine kept the socket's reader away
// still completes its test; a reader that stays away holds a time-out back
// no longer than readLagLimit.
TEST(HolepunchTesterAsyncTest, AResponseThatCameInTimeCountsThoughReadLate) {
  Results results;
  TimerThread timers;
  ReceivingBind local;
  UdpPeer peer;
  UdpPeer away;
  ASSERT_TRUE(local.ok() && peer.ok() && away.ok());
  // Starts a test whose response is on the socket before its deadline is
  // judged, the reader held off it; returns when the deadline is due.
  const auto answered = [&](HolepunchTester& tester, const UdpPeer& far) {
    std::promise<void> go;
    timers.hooks().at(Clock::now(), [ready = go.get_future().share()] { ready.wait(); });
    EXPECT_TRUE(local.HoldReader());
    tester.StartTest(task::Context::Background(), Address(far), 100ms, results.For(timers.id()));
    const Clock::time_point due = Clock::now() + 100ms;
    auto request = far.Receive();
    EXPECT_TRUE(request);
    if (request) far.SendTo(request->from, Response(request->data));
    go.set_value();
    return due;
  };

  auto patient = NewHolepunchTester(local.bind(), {}, {.timers = timers.hooks(), .readLagLimit = 60s});
  ASSERT_TRUE(patient->Start());
  ASSERT_TRUE(timers.WaitPast(answered(*patient, peer)));
  EXPECT_FALSE(results.Has(Address(peer))) << "the test ended while its response waited on the socket";
  local.ReleaseReader();
  auto result = results.Wait(Address(peer));
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->Success) << result->Error->What();
  patient->Stop();

  auto limited = NewHolepunchTester(local.bind(), {}, {.timers = timers.hooks(), .readLagLimit = 50ms});
  ASSERT_TRUE(limited->Start());
  answered(*limited, away);
  result = results.Wait(Address(away));
  local.ReleaseReader();
  ASSERT_TRUE(result) << "a reader kept away held the time-out back for good";
  ASSERT_TRUE(result->Error);
  EXPECT_EQ(result->Error->What(), "timeout waiting for response");
  limited->Stop();
  EXPECT_TRUE(results.AllOnTheTimer());
}

// A time-out is judged by when datagrams came, not by whether the socket is
// ever empty: under a flood that keeps the socket full, a failing test ends
// once its reader has handled a datagram that came after the deadline, not
// at readLagLimit.
TEST(HolepunchTesterAsyncTest, AFloodThatKeepsTheSocketFullHoldsNoTimeOut) {
  Results results;
  TimerThread timers;
  ReceivingBind local;
  UdpPeer away;
  UdpPeer flood;
  ASSERT_TRUE(local.ok() && away.ok() && flood.ok());
  auto tester = NewHolepunchTester(local.bind(), {}, {.timers = timers.hooks(), .readLagLimit = 600s});
  ASSERT_TRUE(tester->Start());
  const auto target = *wireguard::Endpoint::Parse(local.address());
  const auto junk = [&](size_t count) {
    for (size_t i = 0; i < count; ++i) flood.SendTo(target, Bytes(8, 0x11));
  };
  constexpr size_t kBatch = bind::SharedBind::kBatchSize;
  ASSERT_TRUE(local.HoldReader());
  junk(2 * kBatch);  // before the deadline
  tester->StartTest(task::Context::Background(), Address(away), 100ms, results.For(timers.id()));
  ASSERT_TRUE(timers.WaitPast(Clock::now() + 100ms));
  EXPECT_FALSE(results.Has(Address(away))) << "the test ended while datagrams that came in time were unread";
  junk(3 * kBatch);  // after it: the socket stays full whatever is read below
  // Two batches of what came in time, then one of what came after.
  for (int step = 0; step < 3; ++step) ASSERT_TRUE(local.Step());
  auto result = results.Wait(Address(away), 20s);
  local.ReleaseReader();
  ASSERT_TRUE(result) << "a socket kept full held the time-out back";
  ASSERT_TRUE(result->Error);
  EXPECT_EQ(result->Error->What(), "timeout waiting for response");
  tester->Stop();
  EXPECT_TRUE(results.AllOnTheTimer());
}

// A test's time-out runs from its send: a send held up (here behind the
// route guard, as a busy machine holds one up) takes nothing off the time
// the endpoint has to answer.
TEST(HolepunchTesterAsyncTest, TheTimeOutRunsFromTheSend) {
  Results results;
  TimerThread timers;
  ReceivingBind local;
  UdpPeer far;
  ASSERT_TRUE(local.ok() && far.ok());
  auto tester = NewHolepunchTester(local.bind(), {}, {.timers = timers.hooks()});
  ASSERT_TRUE(tester->Start());
  constexpr auto kTimeout = 100ms;
  std::jthread starter;
  Clock::time_point released;
  // A route add holds the guard that every send of a test request takes.
  Status held = network::GuardedRouteAdd(*netstack::Prefix::Parse("198.51.100.0/28"), 0, [&]() -> Status {
    const Clock::time_point started = Clock::now();
    starter = std::jthread(
        [&] { tester->StartTest(task::Context::Background(), Address(far), kTimeout, results.For(timers.id())); });
    // Past the time-out of a request filed when the test started.
    EXPECT_TRUE(timers.WaitPast(started + 2 * kTimeout));
    EXPECT_FALSE(results.Has(Address(far))) << "the test ended before its request went out";
    released = Clock::now();
    return Failf("only holding the guard");
  });
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().What(), "only holding the guard");
  starter.join();
  ASSERT_TRUE(far.Receive()) << "the request never went out";
  // The first job filed is the time-out.
  const std::vector<Clock::time_point> filed = timers.Filed();
  ASSERT_FALSE(filed.empty()) << "no time-out waits for the request sent";
  EXPECT_GE(filed[0] - released, kTimeout) << "the time-out ran while the request waited to go out";
  tester->Stop();
}

// A large organisation's sites, each tested at an address: more than the
// cache holds cost each test what the first few cost, four times the sites
// about four times the work of the thread that starts the tests (the rapid
// tests' scheduler), not a pass over a full cache each.
TEST(HolepunchTesterAsyncTest, ThousandsOfAddressesCostEachTestTheSame) {
  TimerThread timers;
  ReceivingBind local;
  ASSERT_TRUE(local.ok());
  auto tester = NewHolepunchTester(local.bind(), {}, {.timers = timers.hooks()});
  ASSERT_TRUE(tester->Start());
  std::atomic<int> ended = 0;
  int started = 0;
  // Addresses on loopback that nobody answers, none tested before.
  const auto start = [&](int count) {
    return korvel::testing::ThreadCpuTimeOf([&] {
      for (int i = 0; i < count; ++i, ++started) {
        tester->StartTest(task::Context::Background(), fmt::format("127.1.{}.{}:9", started / 250, started % 250 + 1),
                          60s, [&](const EndpointTestResult&) { ++ended; });
      }
    });
  };
  constexpr int kFew = 2000;  // within the cache's 4 096
  const auto few = start(kFew);
  const auto many = start(4 * kFew);
  const double growth = korvel::testing::Growth(many, few);
  std::cout << kFew << " tests took " << few.count() / 1000 << " us of CPU, " << 4 * kFew << " took "
            << many.count() / 1000 << " us (x" << growth << ")" << std::endl;
  EXPECT_LT(growth, 7.0) << "the tests' cost grew faster than their number";
  tester->Stop();
  EXPECT_TRUE(korvel::testing::Eventually([&] { return ended.load() == started; }));
}

// StartTest returns at once and its result comes on the timers' thread: a
// response, a time-out and Stop each end a test, and a name being looked up
// holds up no test of a literal address.
TEST(HolepunchTesterAsyncTest, TestsWaitOnNoThreadAndNamesHoldUpNoLiteral) {
  TimerThread timers;
  ReceivingBind local;
  ReceivingBind remote;
  UdpPeer silent;
  ASSERT_TRUE(local.ok() && remote.ok() && silent.ok());
  task::Event release;
  util::testing::DNSResponder dns;
  ASSERT_TRUE(dns.ok());
  dns.Set("peer.test.", LDNS_RR_TYPE_A,
          {.records = {"peer.test. 60 IN A 127.0.0.1"}, .before_reply = [&] { release.WaitFor(10s); }});
  auto tester = NewHolepunchTester(local.bind(), {dns.address()}, {.timers = timers.hooks()});
  ASSERT_TRUE(tester->Start());
  Results results;
  const std::string named = "peer.test:" + std::to_string(remote.bind()->Port());
  tester->StartTest(task::Context::Background(), named, 5s, results.For(timers.id()));
  tester->StartTest(task::Context::Background(), remote.address(), 5s, results.For(timers.id()));
  tester->StartTest(task::Context::Background(), Address(silent), 50ms, results.For(timers.id()));

  auto direct = results.Wait(remote.address());
  ASSERT_TRUE(direct);
  EXPECT_TRUE(direct->Success);
  EXPECT_GT(direct->RTT, 0ns);
  auto timedOut = results.Wait(Address(silent));
  ASSERT_TRUE(timedOut);
  EXPECT_EQ(timedOut->Error->What(), "timeout waiting for response");
  EXPECT_FALSE(results.Has(named)) << "the name's lookup is still held";
  release.Set();
  auto resolved = results.Wait(named);
  ASSERT_TRUE(resolved);
  EXPECT_TRUE(resolved->Success) << resolved->Error->What();
  // What the test reached, for the caller that switches to it.
  EXPECT_EQ(resolved->Address, "127.0.0.1:" + std::to_string(remote.bind()->Port()));

  // Stop ends a waiting test; a test after it fails at once.
  UdpPeer quiet;
  ASSERT_TRUE(quiet.ok());
  Results stopped;
  tester->StartTest(task::Context::Background(), Address(quiet), 5s, stopped.For(timers.id()));
  ASSERT_TRUE(quiet.Receive());
  tester->Stop();
  auto cancelled = stopped.Wait(Address(quiet));
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->Error->What(), "request cancelled");
  tester->StartTest(task::Context::Background(), remote.address(), 5s, stopped.For(timers.id()));
  auto refused = stopped.Wait(remote.address());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Error->What(), "tester not running");
  EXPECT_TRUE(results.AllOnTheTimer() && stopped.AllOnTheTimer()) << "a result reached done off the timers' thread";
}

// A name the resolver never answers waits only as long as its test's
// context and holds up no test of a name that is answered; a lookup refused
// for too many waiting fails its test at once.
TEST(HolepunchTesterAsyncTest, NameLookupsEndWithTheirTestsAndHoldUpNoOther) {
  Results results;
  Results refused;
  TimerThread timers;  // after the results: its jobs hand results to them
  ReceivingBind local;
  ReceivingBind remote;
  ASSERT_TRUE(local.ok() && remote.ok());
  util::testing::DNSResponder dns;
  ASSERT_TRUE(dns.ok());
  dns.SetDefault({.silent = true});
  dns.Set("peer.test.", LDNS_RR_TYPE_A, {.records = {"peer.test. 60 IN A 127.0.0.1"}});
  dns.Set("peer.test.", LDNS_RR_TYPE_AAAA, {});
  auto tester = NewHolepunchTester(local.bind(), {dns.address()}, {.timers = timers.hooks()});
  ASSERT_TRUE(tester->Start());
  std::vector<std::string> silent;
  for (int n = 0; n < 4; ++n) {
    silent.push_back(fmt::format("silent{}.test:51820", n));
    tester->StartTest(task::Context::Background().WithTimeout(3s), silent.back(), 5s, results.For(timers.id()));
  }
  const std::string named = "peer.test:" + std::to_string(remote.bind()->Port());
  tester->StartTest(task::Context::Background(), named, 5s, results.For(timers.id()));
  auto answered = results.Wait(named);
  ASSERT_TRUE(answered);
  EXPECT_TRUE(answered->Success) << answered->Error->What();
  for (const std::string& endpoint : silent) EXPECT_FALSE(results.Has(endpoint)) << endpoint << " ended first";
  for (const std::string& endpoint : silent) {
    auto dropped = results.Wait(endpoint);
    ASSERT_TRUE(dropped) << endpoint;
    ASSERT_TRUE(dropped->Error);
    EXPECT_EQ(dropped->Error->What(),
              fmt::format("failed to resolve UDP address {}: context deadline exceeded", endpoint));
  }
  tester->Stop();

  auto bounded = NewHolepunchTester(local.bind(), {dns.address()},
                                    {.timers = timers.hooks(), .lookups = {.concurrent = 1, .maxWaiting = 1}});
  ASSERT_TRUE(bounded->Start());
  bounded->StartTest(task::Context::Background().WithTimeout(1s), "silent.test:51820", 5s, refused.For(timers.id()));
  bounded->StartTest(task::Context::Background(), "other.test:51820", 5s, refused.For(timers.id()));
  auto failed = refused.Wait("other.test:51820");
  ASSERT_TRUE(failed && failed->Error);
  EXPECT_FALSE(failed->Success);
  EXPECT_EQ(failed->Error->What(),
            "failed to resolve UDP address other.test:51820: too many name lookups waiting; not resolving other.test");
  bounded->Stop();
  EXPECT_TRUE(results.AllOnTheTimer() && refused.AllOnTheTimer()) << "a result reached done off the timers' thread";
}

}  // namespace
}  // namespace korvel::engine::internal::holepunch
