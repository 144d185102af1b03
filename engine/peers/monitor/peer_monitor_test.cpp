#include "engine/peers/monitor/peer_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>

#include "engine/peers/monitor/control_channel_test_support.h"
#include "engine/peers/monitor/tunnel_gateway_test_support.h"
#include "engine/peers/monitor/websocket_channel.h"
#include "engine/websocket/client_test_support.h"
#include "tests/fixtures/null_tunnel/null_tunnel.h"

namespace korvel::engine::peers::monitor {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using websocket::Eventually;
using websocket::LogCapture;

// The capture must be the process's logger before anything logs, also when a
// test runs alone.
const bool kMonitorLogsCaptured = (LogCapture::Get(), true);

// The status store as the local API reports it.
class SiteStatuses : public api::StatusStore {
 public:
  // Takes a full copy of the store on each call and returns the entry by value, so a test can poll
  // it while the monitor keeps writing. A site without an entry gives nullopt, which is different
  // from a site that is present but disconnected.
  std::optional<api::PeerStatus> Peer(int64_t siteId) const {
    api::StatusResponse status;
    CopyInto(status);
    auto it = status.PeerStatuses.find(siteId);
    if (it == status.PeerStatuses.end()) return std::nullopt;
    return it->second;
  }
};

// Shrinks the timing so that repeats can be observed within a test: at a 30 ms resend interval, a
// request's ten sends are through in roughly 300 ms. Several tests rest on these exact numbers,
// both in their sleeps and in the hole punch intervals they expect back.
PeerMonitorOptions FastOptions() {
  PeerMonitorOptions options;
  options.tester = FastTester();
  options.testerDialer = DialHostUDP;  // loopback gateways
  options.resendInterval = 30ms;
  options.holepunchMinInterval = 20ms;
  options.holepunchMaxInterval = 300ms;
  return options;
}

// With no arguments this gives a monitor that has neither a control channel nor a status store. No
// middle device is passed in any case, so testers reach their gateways through the dialer in the
// options.
std::shared_ptr<PeerMonitor> Monitor(std::shared_ptr<websocket::Client> ws = nullptr,
                                     std::shared_ptr<api::StatusStore> status = nullptr,
                                     PeerMonitorOptions options = FastOptions()) {
  return NewPeerMonitor(WebsocketControlChannel(std::move(ws)), nullptr, "198.18.0.1", nullptr, std::move(status), {},
                        std::move(options));
}

// Joins a monitor to a connected client and plays the engine's part: answers from the server
// arrive as messages, and the handlers registered here pass their chain ids to the monitor's
// cancel calls.
class ControlRequestTest : public websocket::ClientTest {
 protected:
  void SetUp() override {
    websocket::ClientTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so this one has to check
    // for it before using the connection. The members then stay null, which TearDown allows for.
    if (HasFatalFailure()) return;  // no server to connect to
    // Shared ownership is needed because the fixture keeps using the client after handing it to
    // the monitor.
    channel_ = std::shared_ptr<websocket::Client>(Connected().release());
    monitor_ = Monitor(channel_);
    // The engine's answer handlers.
    for (auto type : {"client/wg/peer/relay", "client/wg/peer/unrelay"}) {
      // Relay and unrelay answers end in the same cancel call. A missing chainId becomes an empty
      // string, which the monitor takes as a request to cancel all relay senders.
      channel_->RegisterHandler(type, [this](const websocket::WSMessage& m) {
        monitor_->CancelRelaySend(m.Data.value("chainId", ""));
      });
    }
    for (auto type : {"client/wg/peer/local", "client/wg/peer/unlocal"}) {
      channel_->RegisterHandler(type, [this](const websocket::WSMessage& m) {
        monitor_->CancelLocalSend(m.Data.value("chainId", ""));
      });
    }
  }
  void TearDown() override {
    // Closing comes before the fixture lets go of the client, so the senders are stopped while
    // their channel still exists. The monitor is null when SetUp gave up early.
    if (monitor_) monitor_->Close();
    channel_.reset();
    websocket::ClientTest::TearDown();
  }

  // The sends so far of one chain.
  size_t SendsOf(const std::string& type, const std::string& chainId) {
    size_t n = 0;
    // Filtering by chain id matters because two sites can have requests of the same type running
    // at once.
    for (const auto& m : Messages(type))
      if (m["data"]["chainId"] == chainId) ++n;
    return n;
  }
  // Waits until a send under way (one a stop lets finish) has reached the
  // server: a marker sent after it on the senders' one writer thread arrived.
  void Flush() {
    // The maximum of one send means the hour's interval never leads to a repeat.
    channel_->SendMessageInterval(kMarker, json::object(), 1h, 1, websocket::SenderKind::kEssential);
    // The server's record keeps earlier markers, so the target grows with each call: the second
    // Flush waits for two markers, the third for three.
    WaitFor("messages", ++markers_, kMarker);
  }
  // Every send so far but the markers.
  size_t Sent() { return Messages().size() - static_cast<size_t>(markers_); }
  // The chain's sends once a repeat due over a few resend intervals would
  // have been made and has arrived.
  size_t SettledSendsOf(const std::string& type, const std::string& chainId) {
    // Four resend intervals of 30 ms, so a chain that is still running adds to its count before it
    // is read.
    std::this_thread::sleep_for(120ms);
    Flush();
    return SendsOf(type, chainId);
  }

  static constexpr const char* kMarker = "client/test/marker";
  // Markers sent so far. Flush waits for this many to arrive, and Sent subtracts them from the
  // total.
  int markers_ = 0;

  std::shared_ptr<websocket::Client> channel_;
  std::shared_ptr<PeerMonitor> monitor_;
};

// Takes each request type through the same steps: wait for three sends to prove it repeats, read
// the chain id from the first, answer with that id, then check that two settled counts agree.
TEST_F(ControlRequestTest, EachRequestRepeatsUntilTheServerAnswersItsChain) {
  struct Case {
    std::string type;
    std::string answer;
    // Returns void because ASSERT_TRUE can only be used in a function that does.
    std::function<void()> send;
    json data;  // without the chain id
  };
  const std::vector<Case> cases = {
      {"client/wg/relay", "client/wg/peer/relay", [&] { ASSERT_TRUE(monitor_->SendRelay(7)); }, {{"siteId", 7}}},
      {"client/wg/unrelay", "client/wg/peer/unrelay", [&] { ASSERT_TRUE(monitor_->SendUnRelay(7)); }, {{"siteId", 7}}},
      {"client/wg/local", "client/wg/peer/local", [&] { monitor_->SendLocal(7, "192.168.1.5:51820"); },
       {{"siteId", 7}, {"endpoint", "192.168.1.5:51820"}}},
      {"client/wg/unlocal", "client/wg/peer/unlocal", [&] { monitor_->SendUnLocal(7); }, {{"siteId", 7}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    c.send();
    WaitFor("messages", 3, c.type);
    json data = Messages(c.type)[0]["data"];
    const std::string chainId = data["chainId"];
    // The id is checked by its form, 16 lowercase hex digits, since its value differs from run to
    // run.
    EXPECT_EQ(chainId.size(), 16u);
    EXPECT_EQ(chainId.find_first_not_of("0123456789abcdef"), std::string::npos);
    // With the varying id taken out, the rest can be compared as a whole, so a missing field and
    // an unexpected extra one both fail.
    data.erase("chainId");
    EXPECT_EQ(data, c.data);
    ASSERT_TRUE(server_->Send({{"type", c.answer}, {"data", {{"chainId", chainId}}}}));
    const size_t stopped = SettledSendsOf(c.type, chainId);
    // An unanswered request ends by itself after ten sends. A count below ten shows that the
    // answer ended the chain and not the maximum.
    EXPECT_LT(stopped, 10u);
    EXPECT_EQ(SettledSendsOf(c.type, chainId), stopped) << "the answer stops the chain";
  }
  EXPECT_TRUE(LogCapture::Get().Contains("Sent relay message for site 7 (chain "));
  EXPECT_TRUE(LogCapture::Get().Contains("Sent local-connection message for site 7 (192.168.1.5:51820, chain "));
  EXPECT_TRUE(LogCapture::Get().Contains("Cancelled relay sender for chain "));
  EXPECT_TRUE(LogCapture::Get().Contains("Cancelled local-connection sender for chain "));
}

// Two sites: a site's second relay request replaces its first.
TEST_F(ControlRequestTest, AnAnswerStopsOnlyItsOwnChain) {
  // RequestRelay and SendRelay both produce client/wg/relay messages, so the two chains differ
  // only in site and chain id.
  ASSERT_TRUE(monitor_->RequestRelay(3));
  ASSERT_TRUE(monitor_->SendRelay(4));
  WaitFor("messages", 2, "client/wg/relay");
  // Two messages may both come from one chain that has already repeated, so the wait goes on until
  // two different ids have been seen.
  ASSERT_TRUE(Eventually([&] {
    std::set<std::string> chains;
    for (const auto& m : Messages("client/wg/relay")) chains.insert(m["data"]["chainId"]);
    return chains.size() == 2;
  }));
  std::set<std::string> chains;
  for (const auto& m : Messages("client/wg/relay")) chains.insert(m["data"]["chainId"]);
  // The set sorts by id, so which of the two sites gets the answer varies between runs. With
  // exactly two entries, the first and the last are different chains.
  const std::string answered = *chains.begin(), other = *chains.rbegin();
  ASSERT_TRUE(server_->Send({{"type", "client/wg/peer/relay"}, {"data", {{"chainId", answered}}}}));
  // The log line shows that the answer has been handled. Counting before that could include sends
  // made while the answer was still on its way.
  ASSERT_TRUE(Eventually([&] { return LogCapture::Get().Contains("Cancelled relay sender for chain " + answered); }));
  const size_t stopped = SettledSendsOf("client/wg/relay", answered);
  EXPECT_EQ(SettledSendsOf("client/wg/relay", answered), stopped);
  // The other chain goes on, up to its maximum however long the steps above took.
  EXPECT_TRUE(Eventually([&] { return SendsOf("client/wg/relay", other) == 10; })) << "the other chain goes on";
  EXPECT_FALSE(LogCapture::Get().Contains("Cancelled relay sender for chain " + other));

  // An answer without a chain id stops every sender of its table, and one for
  // a chain no longer filed only warns.
  ASSERT_TRUE(server_->Send({{"type", "client/wg/peer/unrelay"}, {"data", json::object()}}));
  ASSERT_TRUE(Eventually([] { return LogCapture::Get().Contains("Cancelled all relay senders"); }));
  const size_t last = SettledSendsOf("client/wg/relay", other);
  EXPECT_EQ(SettledSendsOf("client/wg/relay", other), last);
  // Called directly, with the id whose sender the first answer already removed.
  monitor_->CancelRelaySend(answered);
  EXPECT_TRUE(LogCapture::Get().Contains("CancelRelaySend: no active sender for chain " + answered));
}

TEST_F(ControlRequestTest, AnUnansweredRequestEndsAfterItsMaximum) {
  ASSERT_TRUE(monitor_->SendUnRelay(4));
  WaitFor("messages", 10, "client/wg/unrelay");
  // Five resend intervals, long enough for an eleventh send to show up.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(Messages("client/wg/unrelay").size(), 10u);
}

TEST_F(ControlRequestTest, CloseStopsEverySender) {
  ASSERT_TRUE(monitor_->SendRelay(1));
  monitor_->SendLocal(1, "10.1.1.1:51820");
  WaitFor("messages", 1, "client/wg/relay");
  WaitFor("messages", 1, "client/wg/local");
  monitor_->Close();
  // A send already on its way when Close signalled may still land; after
  // that, nothing repeats (the resend interval is 30 ms).
  Flush();
  // The first Flush lets a late send land before this baseline is taken, and the second does the
  // same before the comparison. Sent leaves the markers out, as the second one would otherwise
  // raise the total by one.
  const size_t sent = Sent();
  std::this_thread::sleep_for(150ms);
  Flush();
  EXPECT_EQ(Sent(), sent);
}

TEST(PeerMonitorTest, WithoutAControlChannel) {
  LogCapture::Get().Clear();
  auto monitor = Monitor();
  // RequestRelay and SendUnRelay return an error the test can read. SendLocal and SendUnLocal
  // return nothing, so for them the lack of a "Sent " line is the evidence.
  auto relay = monitor->RequestRelay(1);
  ASSERT_FALSE(relay);
  EXPECT_EQ(relay.error().What(), "websocket client is nil");
  EXPECT_EQ(monitor->SendUnRelay(1).error().What(), "websocket client is nil");
  monitor->SendLocal(1, "10.0.0.1:51820");
  monitor->SendUnLocal(1);
  EXPECT_FALSE(LogCapture::Get().Contains("Sent "));
  monitor->CancelRelaySend("");
  EXPECT_TRUE(LogCapture::Get().Contains("Cancelled all relay senders")) << "also with none filed";
}

// A channel at its bound refuses a request: it is reported as not sent, and
// the site's request under way, also one a path check repeats, goes on.
TEST(PeerMonitorTest, ARefusedRequestIsNotSentAndLeavesTheRunningOne) {
  LogCapture::Get().Clear();
  auto channel = std::make_shared<testing::RecordingChannel>();
  // Built without the Monitor helper, which accepts only a websocket client, because this test
  // needs a channel that can be told to refuse.
  auto monitor = NewPeerMonitor(channel, nullptr, "198.18.0.1", nullptr, nullptr, {}, FastOptions());
  ASSERT_TRUE(monitor->RequestRelay(5));
  monitor->SendLocal(5, "192.168.1.5:51820");
  ASSERT_EQ(channel->Running("client/wg/relay"), 1u);
  // The accepted requests above may have logged their own "Sent " lines, which would spoil the
  // check after the refusals.
  LogCapture::Get().Clear();
  channel->refusing = true;
  auto refused = monitor->RequestRelay(5);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(), "the control channel refused the relay request");
  EXPECT_FALSE(monitor->SendUnRelay(5));
  monitor->SendLocal(5, "192.168.1.6:51820");
  EXPECT_FALSE(LogCapture::Get().Contains("Sent ")) << "nothing went";
  // Still one sender of each type. A new request for a site normally replaces the one under way,
  // so this shows that a refused replacement leaves the old chain running.
  EXPECT_EQ(channel->Running("client/wg/relay"), 1u);
  EXPECT_EQ(channel->Running("client/wg/local"), 1u);
  monitor->Close();
}

// A set drops duplicates, so 50 entries left from 50 calls means that no id came up twice.
TEST(PeerMonitorTest, ChainIdsAreFresh) {
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) ids.insert(GenerateChainId());
  EXPECT_EQ(ids.size(), 50u);
}

// Queries for a site that was never added answer with false and zero instead of failing, and an
// endpoint update for one only leaves a log line.
TEST(PeerMonitorTest, UnknownSitesGiveZeroValues) {
  auto monitor = Monitor();
  EXPECT_FALSE(monitor->IsPeerRelayed(9));
  auto quality = monitor->GetConnectionQuality(9);
  EXPECT_FALSE(quality.connected);
  EXPECT_FALSE(quality.relayed);
  EXPECT_EQ(quality.rtt, 0ns);
  LogCapture::Get().Clear();
  monitor->UpdatePeerEndpoint(9, "10.0.0.9:51821", {"10.0.0.9"});
  EXPECT_TRUE(LogCapture::Get().Contains("Cannot update endpoint: peer 9 not found in monitor"));
}

// A switch or an update that lost the race with the site's removal finds
// the site gone: none of them brings it back to be tested, relayed or shown.
TEST(PeerMonitorTest, LateChangesForARemovedSiteChangeNothing) {
  const std::vector<std::pair<const char*, std::function<void(PeerMonitor&)>>> lateChanges = {
      {"MarkPeerRelayed", [](PeerMonitor& m) { m.MarkPeerRelayed(5, true); }},
      {"UpdateHolepunchEndpoint", [](PeerMonitor& m) { m.UpdateHolepunchEndpoint(5, "203.0.113.5:51820"); }},
      {"UpdateLocalEndpoints", [](PeerMonitor& m) { m.UpdateLocalEndpoints(5, {"192.168.1.5:51820"}); }},
  };
  for (const auto& [name, change] : lateChanges) {
    SCOPED_TRACE(name);
    // Each change gets its own store and monitor, so a site brought back by one case cannot show
    // up in the next.
    auto status = std::make_shared<SiteStatuses>();
    auto monitor = Monitor(nullptr, status);
    ASSERT_TRUE(monitor->AddPeer(5, "10.0.0.5:51821", "203.0.113.5:51820", {}, {}));
    monitor->RemovePeer(5);
    change(*monitor);
    EXPECT_FALSE(monitor->IsPeerRelayed(5));
    // A late tester result is dropped for a site the monitor does not hold.
    monitor->HandleConnectionStatusChange(5, {.Connected = true, .RTT = 5ms});
    // The entry must be absent, not merely disconnected. Had the late change restored the site,
    // the connected result just passed in would have created one.
    EXPECT_EQ(status->Peer(5), std::nullopt);
    EXPECT_FALSE(monitor->GetConnectionQuality(5).connected);
    monitor->Close();
  }
}

// Follows one site through its whole life: added before Start, connected, relayed, silenced,
// removed and added again. The order matters, since the log is cleared only at the beginning and
// the CONNECTED lines add up from one phase to the next.
TEST(PeerMonitorTest, TesterResultsBecomeTheSitesStatus) {
  LogCapture::Get().Clear();
  auto status = std::make_shared<SiteStatuses>();
  auto monitor = Monitor(nullptr, status);
  // Atomic because the callback can run on another thread while the test polls the counter.
  std::atomic<int> changes{0};
  monitor->SetStatusChangeCallback([&](int64_t siteId) {
    EXPECT_EQ(siteId, 5);
    ++changes;
  });
  auto gateway = Gateway::OnLoopback();
  // Probes go to the gateway's address. The second address is the site's endpoint, which is
  // expected back unchanged in the status.
  ASSERT_TRUE(monitor->AddPeer(5, gateway->address(), "203.0.113.5:51820", {"192.168.1.5:51820"}, {}));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(gateway->probes(), 0) << "testers wait for Start";

  monitor->Start();
  // The entry may not exist yet at the first polls, so its presence is tested before it is read.
  // Later waits read it directly because it stays until the site is removed.
  ASSERT_TRUE(Eventually([&] { return status->Peer(5) && status->Peer(5)->Connected; }));
  auto peer = *status->Peer(5);
  EXPECT_GT(peer.RTT, 0ns);
  EXPECT_EQ(peer.Endpoint, "203.0.113.5:51820");
  EXPECT_FALSE(peer.IsRelay);
  EXPECT_FALSE(peer.IsLocal);
  // The store is updated before the callback runs: wait for it too.
  EXPECT_TRUE(Eventually([&] { return changes.load() >= 1; }));
  EXPECT_TRUE(monitor->GetConnectionQuality(5).connected);

  monitor->MarkPeerRelayed(5, true);
  EXPECT_TRUE(monitor->IsPeerRelayed(5));
  EXPECT_TRUE(monitor->GetConnectionQuality(5).relayed);
  ASSERT_TRUE(Eventually([&] { return status->Peer(5)->IsRelay; }));

  gateway->set_mode(Gateway::Mode::kSilent);
  ASSERT_TRUE(Eventually([&] { return !status->Peer(5)->Connected; }));
  EXPECT_TRUE(LogCapture::Get().Contains("WireGuard connection to site 5 is DISCONNECTED"));
  // The tester kept getting answers until the gateway went silent, yet only the change to
  // connected may have left a line.
  size_t connectedLines = 0;
  for (const auto& line : LogCapture::Get().Lines())
    if (line.find("WireGuard connection to site 5 is CONNECTED (RTT: ") != std::string::npos) ++connectedLines;
  EXPECT_EQ(connectedLines, 1u) << "equal results are logged once";

  // Removal stops the tester and forgets its results: the site added again
  // starts fresh, with its first result logged and reported again.
  monitor->RemovePeer(5);
  const int probes = gateway->SettledProbes();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(gateway->probes(), probes);
  EXPECT_FALSE(monitor->IsPeerRelayed(5));
  EXPECT_EQ(monitor->GetConnectionQuality(5).rtt, 0ns);
  gateway->set_mode(Gateway::Mode::kAnswer);
  // Taken before the site returns, so callbacks from its first life cannot satisfy the wait below.
  // The monitor is already running, so no second Start is needed.
  const int before = changes;
  ASSERT_TRUE(monitor->AddPeer(5, gateway->address(), "203.0.113.5:51820", {}, {}));
  ASSERT_TRUE(Eventually([&] { return changes > before && monitor->GetConnectionQuality(5).connected; }));
  // Counted afresh over a log that still holds the first life's line: one from then plus one from
  // now gives the expected two.
  connectedLines = 0;
  for (const auto& line : LogCapture::Get().Lines())
    if (line.find("WireGuard connection to site 5 is CONNECTED (RTT: ") != std::string::npos) ++connectedLines;
  EXPECT_EQ(connectedLines, 2u) << "the re-added site's first result is news";
  monitor->Close();
}

TEST(PeerMonitorTest, AddingAKnownSiteKeepsTheFirstTester) {
  auto status = std::make_shared<SiteStatuses>();
  auto monitor = Monitor(nullptr, status);
  auto first = Gateway::OnLoopback();
  auto second = Gateway::OnLoopback();
  monitor->Start();
  ASSERT_TRUE(monitor->AddPeer(2, first->address(), "a:1", {}, {}));
  // Adding a known site reports success but leaves its tester on the first address, so the second
  // gateway must see no probes.
  EXPECT_TRUE(monitor->AddPeer(2, second->address(), "b:1", {}, {}));
  ASSERT_TRUE(Eventually([&] { return first->probes() >= 2; }));
  EXPECT_EQ(second->probes(), 0);

  // The tester follows a new address.
  monitor->UpdatePeerEndpoint(2, second->address(), {});
  ASSERT_TRUE(Eventually([&] { return second->probes() >= 1; }));
  monitor->Close();
}

// Covers both moments at which a tester can fail to start. A site added before Start is accepted,
// and the failure is only logged once Start dials. A site added afterwards is dialled within
// AddPeer, which returns the error itself.
TEST(PeerMonitorTest, ATesterThatCannotStartIsReportedAndKept) {
  auto options = FastOptions();
  options.testerDialer = [](std::string_view, std::string_view) -> Result<std::unique_ptr<ProbeConn>> {
    return Failf("no route");
  };
  auto monitor = Monitor(nullptr, nullptr, options);
  LogCapture::Get().Clear();
  ASSERT_TRUE(monitor->AddPeer(1, "10.0.0.1:51821", "x:1", {}, {}));
  monitor->Start();
  // The newline at the end pins the end of the message, so extra text after the reason would fail
  // the match.
  EXPECT_TRUE(LogCapture::Get().Contains("Failed to start monitoring peer 1: no route\n"));
  auto added = monitor->AddPeer(2, "10.0.0.2:51821", "y:1", {}, {});
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().What(), "no route");
  // The dialer still fails, so success here shows that the site was found as known and no new
  // start was tried.
  EXPECT_TRUE(monitor->AddPeer(2, "10.0.0.2:51821", "y:1", {}, {})) << "the site stays known";
}

TEST(PeerMonitorTest, AConnectedResultWithoutRTTKeepsTheStoredOne) {
  auto status = std::make_shared<SiteStatuses>();
  auto monitor = Monitor(nullptr, status);
  ASSERT_TRUE(monitor->AddPeer(4, "10.0.0.4:51821", "198.51.100.4:51820", {}, {}));
  monitor->HandleConnectionStatusChange(4, {.Connected = true, .RTT = 7ms});
  // A result can report a connection without a measured round trip. The zero must not overwrite
  // the earlier value: 7 ms followed by 0 stays at 7 ms, both in the getter and in the store.
  monitor->HandleConnectionStatusChange(4, {.Connected = true, .RTT = 0ns});
  EXPECT_EQ(monitor->GetConnectionQuality(4).rtt, 7ms);
  EXPECT_EQ(status->Peer(4)->RTT, 7ms);
  EXPECT_EQ(status->Peer(4)->Endpoint, "198.51.100.4:51820");
}

TEST(PeerMonitorTest, HolepunchIntervalsAndTheirWakeUp) {
  LogCapture::Get().Clear();
  auto monitor = Monitor();
  auto intervals = monitor->GetHolepunchIntervals();
  EXPECT_EQ(intervals.min, 20ms);
  // The current interval begins at the minimum, and after an override it is expected to equal the
  // new minimum.
  EXPECT_EQ(intervals.current, 20ms);
  monitor->SetPeerHolepunchInterval(10min, 10min);
  monitor->SetPeerHolepunchInterval(10min, 10min);
  intervals = monitor->GetHolepunchIntervals();
  EXPECT_EQ(intervals.max, 10min);
  EXPECT_EQ(intervals.current, 10min);
  EXPECT_TRUE(LogCapture::Get().Contains("Set holepunch interval to min: 10m0s, max: 10m0s"));
  monitor->ResetPeerHolepunchInterval();
  intervals = monitor->GetHolepunchIntervals();
  // Reset returns to the values given in the options, here 20 ms and 300 ms.
  EXPECT_EQ(intervals.min, 20ms);
  EXPECT_EQ(intervals.max, 300ms);
  EXPECT_TRUE(LogCapture::Get().Contains("Reset holepunch interval to defaults: min=20ms, max=300ms"));
}

// Through the probe stack and a stand-in tunnel: the UDP echo, and the ICMP
// fallback once the gateway stops answering.
TEST(PeerMonitorTest, TestersProbeThroughTheTunnel) {
  if (auto reason = korvel::testing::NamespaceTestsUnavailable()) GTEST_SKIP() << *reason;
  korvel::testing::NullTunnel tunnel;
  ASSERT_EQ(tunnel.error(), "");
  auto status = std::make_shared<SiteStatuses>();
  auto options = FastOptions();
  // Without the loopback dialer, the testers go through the monitor's own probe stack, which is
  // what this test is about.
  options.testerDialer.reset();
  options.tester.timeout = 100ms;
  options.tester.icmpFallbackBudget = 500ms;
  auto monitor = tunnel.client().Run([&] {
    return NewPeerMonitor(nullptr, tunnel.middle_ptr(), korvel::testing::NullTunnel::kClientAddress, nullptr, status,
                          {}, options);
  });
  // The stack exists because a middle device was passed. The last check of the test expects Close
  // to have taken it away.
  ASSERT_NE(monitor->probeStack(), nullptr);
  Gateway gateway(
      tunnel.site().Run([] { return korvel::testing::UdpSocket(korvel::testing::NullTunnel::kSiteAddress, 51821); }));
  const std::string site = korvel::testing::NullTunnel::kSiteAddress;
  tunnel.client().Run([&] {
    EXPECT_TRUE(monitor->AddPeer(1, site + ":51821", "203.0.113.1:51820", {}, {site + "/32"}));
    monitor->Start();
  });
  ASSERT_TRUE(Eventually([&] { return status->Peer(1) && status->Peer(1)->Connected; }));
  EXPECT_GE(gateway.probes(), 1);

  // No UDP answer: the site's kernel still answers the ICMP echo.
  gateway.set_mode(Gateway::Mode::kSilent);
  const int probes = gateway.probes();
  ASSERT_TRUE(Eventually([&] { return gateway.probes() >= probes + 10; }));  // past three failed cycles
  // Without the fallback, this silence would have turned the site to disconnected, as it does in
  // TesterResultsBecomeTheSitesStatus.
  EXPECT_TRUE(status->Peer(1)->Connected);
  monitor->Close();
  EXPECT_EQ(monitor->probeStack(), nullptr);
}

}  // namespace
}  // namespace korvel::engine::peers::monitor
