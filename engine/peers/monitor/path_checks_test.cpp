#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "engine/internal/holepunch/bind_test_support.h"
#include "engine/peers/monitor/control_channel_test_support.h"
#include "engine/peers/monitor/peer_monitor.h"
#include "engine/peers/monitor/tunnel_gateway_test_support.h"
#include "engine/websocket/client_test_support.h"
#include "lib/wireguard/testing/channel.h"
#include "tests/fixtures/null_tunnel/null_tunnel.h"

namespace korvel::engine::peers::monitor {
namespace {

using namespace std::chrono_literals;
using internal::holepunch::testing::ReceivingBind;
using internal::holepunch::testing::UdpPeer;
using nlohmann::json;
using websocket::Eventually;
using websocket::LogCapture;
using testing::RecordingChannel;

const bool kLogsCaptured = (LogCapture::Get(), true);

class Statuses : public api::StatusStore {
 public:
  std::optional<api::ExitNodeStatus> ExitNode() const {
    api::StatusResponse status;
    CopyInto(status);
    return status.ExitNode;
  }
  api::PeerStatus Peer(int64_t site) const {
    api::StatusResponse status;
    CopyInto(status);
    auto found = status.PeerStatuses.find(static_cast<int>(site));
    return found == status.PeerStatuses.end() ? api::PeerStatus{} : found->second;
  }
};

// The endpoint tester's answer to a magic test request.
internal::holepunch::testing::Bytes MagicResponse(std::span<const uint8_t> request) {
  internal::holepunch::testing::Bytes response(internal::bind::kMagicResponseMarker.begin(),
                                               internal::bind::kMagicResponseMarker.end());
  response.insert(response.end(), request.begin() + 15, request.begin() + 23);
  return response;
}

PeerMonitorOptions Fast() {
  PeerMonitorOptions options;
  options.testerDialer = [](std::string_view, std::string_view) -> Result<std::unique_ptr<ProbeConn>> {
    return Failf("no tunnel in these tests");
  };
  options.holepunchMinInterval = 20ms;
  options.holepunchMaxInterval = 40ms;
  options.holepunchTimeout = 50ms;
  options.localTestTimeout = 50ms;
  options.rapidTestInterval = 10ms;
  options.rapidTestTimeout = 50ms;
  options.localFallbackTestTimeout = 1s;
  return options;
}

class PathChecksTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ours_.ok()); }
  void TearDown() override {
    if (monitor_) monitor_->Close();
  }
  std::shared_ptr<PeerMonitor> Make(PeerMonitorOptions options = Fast()) {
    monitor_ = NewPeerMonitor(channel_, nullptr, "198.18.0.1", ours_.bind(), status_, {}, std::move(options));
    monitor_->SetLocalConnectionCallbacks(
        [this](int64_t site, const std::string& endpoint) {
          std::lock_guard lock(mu_);
          switches_.push_back(std::to_string(site) + " " + endpoint);
        },
        [this](int64_t site) {
          std::lock_guard lock(mu_);
          switches_.push_back(std::to_string(site) + " fallback");
        });
    return monitor_;
  }
  std::vector<std::string> Switches() {
    std::lock_guard lock(mu_);
    return switches_;
  }

  ReceivingBind ours_;  // the engine's shared socket
  std::shared_ptr<RecordingChannel> channel_ = std::make_shared<RecordingChannel>();
  std::shared_ptr<Statuses> status_ = std::make_shared<Statuses>();
  std::shared_ptr<PeerMonitor> monitor_;
  std::mutex mu_;  // guards switches_
  std::vector<std::string> switches_;
};

// A site whose public endpoint stays silent gets a relay request from its
// third failing pass on; every later failing pass reuses that one chain.
// Once relayed and answering, it gets an unrelay request.
TEST_F(PathChecksTest, AFailingPublicEndpointAsksForARelayOnOneChain) {
  UdpPeer silent;
  auto monitor = Make();
  ASSERT_TRUE(monitor->AddPeer(1, "198.18.1.1:51821", silent.endpoint().ToString(), {}, {}));
  monitor->Start();
  ASSERT_TRUE(Eventually([&] { return channel_->Of("client/wg/relay").size() >= 3; }));
  std::set<std::string> chains;
  for (const auto& sent : channel_->Of("client/wg/relay")) {
    EXPECT_EQ(sent.data["siteId"], 1);
    chains.insert(sent.data["chainId"]);
  }
  EXPECT_EQ(chains.size(), 1u);
  // A pass files its sender after starting it, and filing stops the chain's
  // earlier one: for that moment two run.
  EXPECT_TRUE(Eventually([&] { return channel_->Running("client/wg/relay") <= 1u; }))
      << channel_->Running("client/wg/relay") << " relay senders keep running";

  ReceivingBind site;
  ASSERT_TRUE(site.ok());
  monitor->MarkPeerRelayed(1, true);
  monitor->UpdateHolepunchEndpoint(1, site.address());
  ASSERT_TRUE(Eventually([&] { return !channel_->Of("client/wg/unrelay").empty(); }));
  EXPECT_EQ(channel_->Of("client/wg/unrelay")[0].data["siteId"], 1);
}

// A check's result counts only for the path it tested. One still in flight
// when the site's target moves (a roam, the way home), answered or not,
// changes neither the failure count that asks for a relay nor the status the
// move showed, while the failures before the move go on counting: where two
// failures in a row ask for a relay, one of the old target and one of the
// new ask for it, and an answer in flight did not reset them. The engine's
// socket reader is held off the socket, as a busy machine would, with
// datagrams waiting there, so no time-out ends a test until the reader takes
// what came after its deadline.
TEST_F(PathChecksTest, ACheckInFlightAcrossAMoveCountsForNothing) {
  UdpPeer junk;
  ASSERT_TRUE(junk.ok());
  const auto engine = *wireguard::Endpoint::Parse(ours_.address());
  auto options = Fast();
  options.holepunchMaxAttempts = 2;
  options.endpointTester.readLagLimit = 600s;
  // Ends the test that sent `request`: with its answer when it was sent,
  // else with its time-out. One more datagram than a batch stays on the
  // socket and holds the next test's time-out.
  const auto end_test = [&](const internal::holepunch::testing::Datagram& request) {
    std::this_thread::sleep_until(request.at + options.holepunchTimeout);
    for (size_t i = 0; i < internal::bind::SharedBind::kBatchSize + 1; ++i) junk.SendTo(engine, {0});
    return ours_.Step();
  };
  for (const bool answered : {false, true}) {
    SCOPED_TRACE(answered ? "answered after the move" : "unanswered");
    const int64_t site = answered ? 12 : 11;
    UdpPeer left;
    UdpPeer target;
    ASSERT_TRUE(left.ok() && target.ok());
    ASSERT_TRUE(ours_.HoldReader());
    junk.SendTo(engine, {0});
    auto monitor = Make(options);
    status_->AddPeerStatus(site, "site", false, 0ns, left.endpoint().ToString(), false, false);
    ASSERT_TRUE(monitor->AddPeer(site, "198.18.1.9:51821", left.endpoint().ToString(), {}, {}));
    monitor->Start();

    auto first = left.Receive(10s);
    ASSERT_TRUE(first) << "the first pass tested nothing";
    ASSERT_TRUE(end_test(*first));  // a failure of the target it had
    auto in_flight = left.Receive(10s);
    ASSERT_TRUE(in_flight) << "the second pass tested nothing";
    // The move, as the peer manager makes it.
    monitor->MoveHolepunchTarget(site, target.endpoint().ToString());
    status_->UpdatePeerRelayStatus(site, target.endpoint().ToString(), false);
    if (answered) left.SendTo(in_flight->from, MagicResponse(in_flight->data));
    ASSERT_TRUE(end_test(*in_flight));
    auto failing = target.Receive(10s);
    ASSERT_TRUE(failing) << "the next pass did not test the new target";
    const api::PeerStatus shown = status_->Peer(site);
    EXPECT_EQ(shown.Endpoint, target.endpoint().ToString());
    EXPECT_FALSE(shown.HolepunchConnected) << "the old target's answer was shown for the new one";
    ASSERT_TRUE(end_test(*failing));

    ASSERT_TRUE(target.Receive(10s)) << "no pass after the new target's failure";
    size_t asked = 0;
    for (const auto& sent : channel_->Of("client/wg/relay")) asked += sent.data["siteId"] == site;
    EXPECT_EQ(asked, 1u) << "the failures before the move were lost, or the answer in flight reset them";
    monitor->Close();
    ours_.ReleaseReader();
  }
}

size_t RelayAsks(RecordingChannel& channel, int64_t site) {
  size_t asked = 0;
  for (const auto& sent : channel.Of("client/wg/relay")) asked += sent.data["siteId"] == site;
  return asked;
}

// Waits for the next two tests to reach target: a pass decides on its
// result before the next one sends, so the first has been counted and the
// second is in flight.
::testing::AssertionResult TwoTestsReach(UdpPeer& target) {
  for (int test = 0; test < 2; ++test) {
    if (!target.Receive(10s)) return ::testing::AssertionFailure() << "no pass tested " << target.endpoint().ToString();
  }
  return ::testing::AssertionSuccess();
}

// A site whose direct target moves between every two tests, as one whose
// datagrams come from two of its addresses in turn while the way there is
// dead: the failures of both targets count in one row, and the third asks
// for the relay. Each move drops the test in flight.
TEST_F(PathChecksTest, ATargetThatMovesOftenStillGetsTheRelay) {
  UdpPeer first;
  UdpPeer second;
  ASSERT_TRUE(first.ok() && second.ok());
  auto monitor = Make();
  ASSERT_TRUE(monitor->AddPeer(21, "198.18.1.21:51821", first.endpoint().ToString(), {}, {}));
  monitor->Start();
  UdpPeer* at = &first;
  UdpPeer* next = &second;
  int moves = 0;
  while (true) {
    ASSERT_TRUE(TwoTestsReach(*at));
    if (RelayAsks(*channel_, 21) > 0 || moves == 8) break;
    monitor->MoveHolepunchTarget(21, next->endpoint().ToString());
    std::swap(at, next);
    ++moves;
  }
  // A busy machine may have run another failing pass, which asks again.
  EXPECT_GE(RelayAsks(*channel_, 21), 1u) << "no relay asked after " << moves << " moves";
  // At least one counted failure between moves (two on a busy machine).
  EXPECT_LE(moves, 2);
}

// The failures in a row start again with a success (also one after a move),
// a new endpoint from the server, and a switch to the relay and back: after
// each, a silent target is relayed after three failures of its own, no
// sooner. The relay request holds its pass up until the test has counted
// the target's tests, so no test runs meanwhile.
TEST_F(PathChecksTest, TheFailuresInARowStartAgainOnASuccessAServerChangeOrASwitch) {
  struct Gate {
    task::Event asked;
    task::Event released;
  };
  struct Case {
    const char* name;
    // Runs once the site has a failure counted at start, and returns the
    // target whose own failures then ask for the relay.
    std::function<UdpPeer*(PeerMonitor&, int64_t, UdpPeer& start, UdpPeer& silent)> reset;
  };
  ReceivingBind answering;
  ASSERT_TRUE(answering.ok());
  const Case cases[] = {
      {"a success after a move",
       [&](PeerMonitor& monitor, int64_t site, UdpPeer&, UdpPeer& silent) {
         monitor.MoveHolepunchTarget(site, answering.address());
         EXPECT_TRUE(Eventually([&] { return status_->Peer(site).HolepunchConnected; })) << "no success counted";
         monitor.MoveHolepunchTarget(site, silent.endpoint().ToString());
         return &silent;
       }},
      {"the server's new endpoint",
       [](PeerMonitor& monitor, int64_t site, UdpPeer&, UdpPeer& silent) {
         monitor.UpdateHolepunchEndpoint(site, silent.endpoint().ToString());
         return &silent;
       }},
      {"a switch to the relay and back",
       [](PeerMonitor& monitor, int64_t site, UdpPeer& start, UdpPeer&) {
         monitor.MarkPeerRelayed(site, true);
         EXPECT_TRUE(TwoTestsReach(start));  // a failure counted while relayed
         monitor.MarkPeerRelayed(site, false);
         return &start;
       }},
  };
  // The hook outlives this body: TearDown closes the last monitor.
  struct Gates {
    std::mutex mu;  // guards current
    std::shared_ptr<Gate> current = std::make_shared<Gate>();
  };
  auto gates = std::make_shared<Gates>();
  channel_->beforeSend = [gates](const std::string& type) {
    if (type != "client/wg/relay") return;
    std::shared_ptr<Gate> gate;
    {
      std::lock_guard lock(gates->mu);
      gate = gates->current;
    }
    gate->asked.Set();
    gate->released.Wait();
  };
  auto options = Fast();
  options.holepunchTimeout = 200ms;  // room for the answering target's reply on a busy machine
  int64_t site = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++site;
    std::shared_ptr<Gate> gate;
    {
      std::lock_guard lock(gates->mu);
      gate = gates->current = std::make_shared<Gate>();
    }
    // A failed assertion still lets a held pass go, or Close would wait on it.
    struct Release {
      Gate& gate;
      ~Release() { gate.released.Set(); }
    } release{*gate};
    UdpPeer start;
    UdpPeer silent;
    ASSERT_TRUE(start.ok() && silent.ok());
    auto monitor = Make(options);
    status_->AddPeerStatus(site, "site", false, 0ns, start.endpoint().ToString(), false, false);
    ASSERT_TRUE(monitor->AddPeer(site, "198.18.1.30:51821", start.endpoint().ToString(), {}, {}));
    monitor->Start();
    ASSERT_TRUE(TwoTestsReach(start));
    UdpPeer* target = c.reset(*monitor, site, start, silent);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(gate->asked.WaitFor(30s)) << "no relay asked";
    int tests = 0;
    while (target->Receive(0ms)) ++tests;
    EXPECT_GE(tests, 3) << "the failures before counted on";
    gate->released.Set();
    monitor->Close();
  }
}

// A LAN endpoint that answers is taken; once it fails three tests in a row
// the site falls back, and with a silent public endpoint a relay is asked for.
TEST_F(PathChecksTest, ALanEndpointIsTakenAndLeftAgain) {
  UdpPeer silent;
  auto lan = std::make_unique<ReceivingBind>();
  ASSERT_TRUE(lan->ok());
  const std::string lanEndpoint = lan->address();
  auto monitor = Make();
  ASSERT_TRUE(monitor->AddPeer(2, "198.18.1.2:51821", silent.endpoint().ToString(), {lanEndpoint}, {}));
  monitor->Start();
  ASSERT_TRUE(Eventually([&] { return !channel_->Of("client/wg/local").empty(); }));
  EXPECT_EQ(Switches(), (std::vector<std::string>{"2 " + lanEndpoint}));
  EXPECT_EQ(channel_->Of("client/wg/local")[0].data["endpoint"], lanEndpoint);
  EXPECT_TRUE(channel_->Of("client/wg/relay").empty()) << "a site on its LAN is not tested in public";

  lan.reset();
  ASSERT_TRUE(Eventually([&] { return !channel_->Of("client/wg/unlocal").empty(); }));
  ASSERT_TRUE(Eventually([&] { return !channel_->Of("client/wg/relay").empty(); }));
  EXPECT_EQ(Switches(), (std::vector<std::string>{"2 " + lanEndpoint, "2 fallback"}));
}

// With relaying forced the public endpoint is never tested; LAN still is.
TEST_F(PathChecksTest, ForcedRelayTestsOnlyTheLan) {
  UdpPeer watched;
  ReceivingBind lan;
  ASSERT_TRUE(lan.ok());
  auto monitor = Make();
  monitor->SetForceRelay(true);
  ASSERT_TRUE(monitor->AddPeer(3, "198.18.1.3:51821", watched.endpoint().ToString(), {"127.0.0.1:1", lan.address()},
                               {}));
  monitor->Start();
  ASSERT_TRUE(Eventually([&] { return !Switches().empty(); }));
  EXPECT_FALSE(watched.Receive(0ms));
  EXPECT_TRUE(channel_->Of("client/wg/relay").empty());
}

// A public endpoint without a port is tested where WireGuard reaches it: 51820.
TEST_F(PathChecksTest, AnEndpointWithoutAPortIsTestedOnTheSitePort) {
  fsutil::UniqueFd site = korvel::testing::UdpSocket("127.0.0.3", 51820);
  if (!site.valid()) GTEST_SKIP() << "127.0.0.3:51820 is not free on this host";
  auto monitor = Make();
  monitor->Start();
  task::Event decided;
  RapidOutcome outcome{.direct = true};
  monitor->StartRapidTest(RapidKind::kInitial, 4, "127.0.0.3", {}, 5s, [&](const RapidOutcome& found) {
    outcome = found;
    decided.Set();
  });
  ASSERT_TRUE(decided.WaitFor(10s));
  EXPECT_FALSE(outcome.direct);
  pollfd pfd{site.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, 0), 1) << "no magic test request arrived on port 51820";
}

// A tester whose first dial failed is started again by a later pass.
TEST_F(PathChecksTest, ATesterThatFailedToStartIsRetried) {
  auto gateway = Gateway::OnLoopback();
  auto dialable = std::make_shared<std::atomic<bool>>(false);
  auto options = Fast();
  options.tester = FastTester();
  options.testerDialer = [dialable](std::string_view network,
                                    std::string_view address) -> Result<std::unique_ptr<ProbeConn>> {
    if (!*dialable) return Failf("no route yet");
    return DialHostUDP(network, address);
  };
  auto monitor = Make(options);
  ASSERT_TRUE(monitor->AddPeer(7, gateway->address(), "", {}, {}));
  monitor->Start();
  *dialable = true;
  ASSERT_TRUE(Eventually([&] { return gateway->probes() >= 1; }));
}

// Removing a site stops every request still being sent for it.
TEST_F(PathChecksTest, RemovingASiteStopsItsRequests) {
  auto monitor = Make();
  ASSERT_TRUE(monitor->AddPeer(5, "198.18.1.5:51821", "", {}, {}));
  ASSERT_TRUE(monitor->AddPeer(6, "198.18.1.6:51821", "", {}, {}));
  ASSERT_TRUE(monitor->SendRelay(5));
  monitor->SendLocal(5, "10.0.0.5:51820");
  ASSERT_TRUE(monitor->SendRelay(6));
  monitor->RemovePeer(5);
  EXPECT_EQ(channel_->Running("client/wg/local"), 0u);
  ASSERT_EQ(channel_->Running("client/wg/relay"), 1u);
  for (const auto& sent : channel_->Of("client/wg/relay"))
    EXPECT_EQ(!*sent.stopped, sent.data["siteId"] == 6) << sent.data.dump();
}

// The on-demand probe refreshes every site within the caller's time, not
// only the few probed first: each site's probe waits on no thread. A bound
// on time: the race-checked run, several times slower, leaves it out.
TEST(OnDemandProbeTest, EverySiteIsRefreshedTogetherInBoundedTime) {
  constexpr int kSites = 200;
  UdpPeer silent;
  ASSERT_TRUE(silent.ok());
  PeerMonitorOptions options;
  options.tester.minInterval = 1min;  // the testers' own loops stay quiet
  options.tester.probeNowBudget = 300ms;
  options.testerDialer = [](std::string_view network, std::string_view address) { return DialHostUDP(network, address); };
  auto monitor = NewPeerMonitor(nullptr, nullptr, "198.18.0.1", nullptr, nullptr, {}, options);
  std::mutex mu;
  std::set<int64_t> refreshed;
  monitor->SetStatusChangeCallback([&](int64_t site) {
    std::lock_guard lock(mu);
    refreshed.insert(site);
  });
  auto gateway = Gateway::OnLoopback();
  ASSERT_TRUE(monitor->AddPeer(kSites, gateway->address(), "", {}, {}));
  for (int64_t site = 1; site < kSites; ++site) {
    ASSERT_TRUE(monitor->AddPeer(site, silent.endpoint().ToString(), "", {}, {}));
  }
  monitor->Start();
  // 16 probes of 300 ms at a time would refresh about 50 sites in this time.
  ASSERT_TRUE(monitor->TriggerProbe(task::Context::Background().WithTimeout(1500ms)));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(refreshed.size(), static_cast<size_t>(kSites));
  }
  EXPECT_TRUE(monitor->GetConnectionQuality(kSites).connected) << "the answering site";
  EXPECT_FALSE(monitor->GetConnectionQuality(1).connected);
  monitor->Close();
}

// The exit node's probe address carries the stack's rule only while it is
// set; clearing it removes that rule alone, never another owner's rule of the
// same address. An exit node that never answers is reported disconnected.
TEST(ExitNodeMonitorTest, StatusAndTheProbeAddressRule) {
  auto tun = std::make_unique<wireguard::testing::ChannelTun>();
  auto middle = device::MiddleDevice::NewMiddleDevice(std::move(tun));
  std::atomic<int> otherOwner{0};
  middle->AddRule(*netstack::Address::Parse("198.18.5.5"), [&](std::span<uint8_t>) { return ++otherOwner, false; });
  auto status = std::make_shared<Statuses>();
  auto options = Fast();
  options.exitNodeInterval = 50ms;
  options.exitNodePingTimeout = 20ms;
  auto monitor = NewPeerMonitor(nullptr, middle, "198.18.0.1", nullptr, status, {}, options);
  ASSERT_NE(monitor->probeStack(), nullptr);

  monitor->SetExitNode("198.18.9.9", "198.18.5.5");
  ASSERT_TRUE(Eventually([&] {
    auto exitNode = status->ExitNode();
    return exitNode && !exitNode->Connected && exitNode->Endpoint == "198.18.9.9";
  }));
  monitor->ClearExitNode();
  EXPECT_FALSE(status->ExitNode());

  auto packet = wireguard::testing::MakeIpv4Udp(*wireguard::IpAddress::Parse("198.18.9.9"),
                                                *wireguard::IpAddress::Parse("198.18.5.5"), "reply");
  std::vector<uint8_t> buffer(16 + packet.size());
  std::copy(packet.begin(), packet.end(), buffer.begin() + 16);
  std::span<uint8_t> view(buffer);
  ASSERT_TRUE(middle->Write(std::span<const std::span<uint8_t>>(&view, 1), 16));
  EXPECT_EQ(otherOwner, 1) << "the other owner's rule went with the exit node";
  monitor->Close();
  (void)middle->Close();
}

}  // namespace
}  // namespace korvel::engine::peers::monitor
