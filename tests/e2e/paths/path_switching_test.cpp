// Path switching through the real engine in the five namespaces of
// path_world.h, with the path monitor's intervals cut to fractions of a
// second: the fake control server answers the monitor's relay, unrelay,
// local and unlocal requests with their chain ids, paths are cut by drop
// rules in the router or by taking the LAN link down, and every change is
// read back both from the engine's status and from the built `korvel status`
// against the engine's local API. Each switch's latency (from the cut to the
// status change) is printed and held to the bound the intervals give.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/client/client_test_support.h"
#include "engine/client/netns_test_support.h"
#include "engine/internal/network/settings.h"
#include "tests/e2e/paths/path_world.h"
#include "tests/fixtures/paths/paths.h"

namespace korvel::e2e::paths {
namespace {

using namespace std::chrono_literals;
using engine::client::Client;
using engine::client::Eventually;
using engine::client::LogCapture;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The path monitor's intervals in this file; the bounds below follow from them.
constexpr milliseconds kMinInterval = 200ms;
constexpr milliseconds kMaxInterval = 800ms;
constexpr milliseconds kPublicTimeout = 300ms;
constexpr milliseconds kLanTimeout = 200ms;
constexpr milliseconds kTesterInterval = 200ms;
constexpr milliseconds kTesterTimeout = 200ms;
constexpr milliseconds kExitInterval = 300ms;
constexpr milliseconds kExitPingTimeout = 200ms;
constexpr int kAttempts = 3;
// The DNS proxy's address in kUtilitySubnet.
constexpr const char* kProxy = "198.19.200.1";
// What a loaded machine adds to any bound: scheduling, the sanitizers, the
// control server's round trip.
constexpr milliseconds kSlack = 4s;

// Three failing passes (the first may start a whole maximum interval after
// the cut, the next two follow at the minimum and 1.5 times it) and the
// server's answer.
constexpr milliseconds kDirectToRelayBound =
    kMaxInterval + kAttempts * 2 * kPublicTimeout + kMinInterval * 5 / 2 + kSlack;
// One pass that finds the public endpoint answering.
constexpr milliseconds kRelayToDirectBound = kMaxInterval + 2 * kPublicTimeout + kSlack;
// Three failing passes of the LAN endpoint in use at the longest interval.
constexpr milliseconds kLanLossBound = kAttempts * (kMaxInterval + kLanTimeout + 2 * kPublicTimeout) + kSlack;
// The tester's cycles until it reports the site down.
constexpr milliseconds kSiteDownBound =
    kAttempts * (2 * kTesterInterval + kAttempts * (kTesterTimeout + 50ms) + kTesterTimeout + 300ms) + kSlack;
// A check's three echoes, after at most one interval.
constexpr milliseconds kExitDownBound = kExitInterval + kAttempts * kExitPingTimeout + kSlack;
constexpr milliseconds kExitUpBound = kExitInterval + kExitPingTimeout + kSlack;

engine::api::PeerStatus PeerOf(const engine::api::StatusResponse& status, Node site) {
  auto found = status.PeerStatuses.find(PathWorld::SiteId(site));
  return found == status.PeerStatuses.end() ? engine::api::PeerStatus{} : found->second;
}

// How a test's engine is run.
struct ConnectOptions {
  bool answer_relays = true;  // the server answers relay and unrelay requests
  bool force_relay = false;
  // The path checks and the exit-node monitor run once, then wait an hour:
  // only an on-demand probe notices a change.
  bool monitors_idle = false;
  // The server names the sites' endpoints and relays by their names in its
  // answers (SiteRecordOptions::named for the records), which the engine
  // resolves at the world's name server.
  bool named = false;
  // The upstream DNS servers the user named; empty: loopback.
  std::vector<std::string> upstream_dns;
  // How long one test of a site's public endpoint waits for its answer.
  milliseconds public_timeout = kPublicTimeout;
};

class PathSwitchingTest : public engine::client::EngineTest {
 protected:
  void SetUp() override {
    if (std::string why = PathWorld::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    EngineTest::SetUp();
    auto world = PathWorld::Create(kObfuscationKey, dir_);
    ASSERT_TRUE(world) << world.error().What();
    world_ = std::move(*world);
    auto overlay = world_->Must(Node::kClient, {"sh", "-c", engine::client::kLoopbackResolvConfOverlay});
    ASSERT_TRUE(overlay) << overlay.error().What();
    home_ = dir_ + "/home";
    ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
  }

  void TearDown() override {
    engine::internal::network::ClearNetworkSettings();
    EngineTest::TearDown();
    world_.reset();
  }

  // The engine's side of a test runs on a thread inside the client's
  // namespaces, as its tasks, sockets and TUN interface must.
  void InClient(const std::function<void()>& body) { InNamespacesOf(world_->HolderPid(Node::kClient), body); }

  // Starts the engine with short path intervals on the product's socket
  // path (in the client's own /run, where `korvel status` looks), answers
  // the registration with the sites and the path requests as the server
  // would, and waits until the engine is registered.
  void Connect(const std::vector<json>& sites, const ConnectOptions& how = {}) {
    engine::client::ClientConfig config = BaseConfig();
    config.SocketPath = "/var/run/korvel.sock";
    engine::client::EngineOptions options = FastOptions();
    auto& monitor = options.path_monitor;
    monitor.holepunchMinInterval = how.monitors_idle ? std::chrono::hours(1) : kMinInterval;
    monitor.holepunchMaxInterval = how.monitors_idle ? std::chrono::hours(1) : kMaxInterval;
    monitor.holepunchTimeout = how.public_timeout;
    monitor.localTestTimeout = kLanTimeout;
    monitor.rapidTestInterval = 100ms;
    monitor.rapidTestTimeout = 300ms;
    monitor.resendInterval = 300ms;
    monitor.exitNodeInterval = how.monitors_idle ? std::chrono::hours(1) : kExitInterval;
    monitor.exitNodePingTimeout = kExitPingTimeout;
    monitor.tester.minInterval = kTesterInterval;
    monitor.tester.maxInterval = 4 * kTesterInterval;
    monitor.tester.timeout = kTesterTimeout;
    monitor.tester.retryPause = 50ms;
    monitor.tester.cycleSlack = 300ms;
    monitor.tester.icmpFallbackBudget = kTesterTimeout;
    Client& engine = MakeEngine(config, std::move(options));
    ASSERT_TRUE(engine.StartApi());
    AnswerPathRequests(how.answer_relays, how.named);

    engine::client::TunnelConfig tunnel = BaseTunnel();
    tunnel.DNS = "127.0.0.1";
    tunnel.UpstreamDNS = how.upstream_dns.empty() ? std::vector<std::string>{"127.0.0.1:53"} : how.upstream_dns;
    if (how.named) tunnel.PublicDNS = {PathWorld::NameServerAddress()};
    tunnel.OverrideDNS = false;
    tunnel.EnableUAPI = true;
    tunnel.ForceRelay = how.force_relay;
    StartRun(tunnel);
    WaitFor("messages", 1, "client/wg/register");
    const std::string key = Messages("client/wg/register")[0]["data"]["publicKey"];
    ASSERT_TRUE(world_->AllowClient(key));
    ASSERT_TRUE(Server().Send({{"type", "client/wg/connect"},
                               {"data", {{"tunnelIP", kClientTunnelCIDR}, {"utilitySubnet", kUtilitySubnet}, {"sites", sites}}}}));
    ASSERT_TRUE(Eventually([&] { return engine.IsRegistered(); }, 20s)) << LogCapture::Get().All();
  }

  void AnswerPathRequests(bool relays, bool named) {
    for (Node site : {Node::kSiteA, Node::kSiteB}) {
      if (!relays) break;
      const json match = {{"siteId", PathWorld::SiteId(site)}};
      const std::string relay = named ? PathWorld::NamedEndpoint(site, SitePath::kRelay) : PathWorld::RelayAddress(site);
      const std::string direct = named ? PathWorld::NamedEndpoint(site, SitePath::kPublic) : PathWorld::PublicEndpoint(site);
      ASSERT_TRUE(Server().On("client/wg/relay",
                              {{{"message",
                                 {{"type", "client/wg/peer/relay"}, {"data", {{"relayEndpoint", relay}, {"relayPort", 21820}}}}},
                                {"copy", {"siteId", "chainId"}}}},
                              -1, match));
      ASSERT_TRUE(Server().On("client/wg/unrelay",
                              {{{"message", {{"type", "client/wg/peer/unrelay"}, {"data", {{"endpoint", direct}}}}},
                                {"copy", {"siteId", "chainId"}}}},
                              -1, match));
    }
    for (const char* type : {"local", "unlocal"}) {
      ASSERT_TRUE(Server().On(std::string("client/wg/") + type,
                              {{{"message", {{"type", std::string("client/wg/peer/") + type}, {"data", json::object()}}},
                                {"copy", {"siteId", "chainId"}}}}));
    }
  }

  engine::api::StatusResponse EngineStatus() { return engine_->LocalAPI().GetStatus(); }

  // Waits until pred holds for the engine's status, prints how long that
  // took since `since` and expects it within bound; a failure shows the
  // engine's log and what `detail` tells.
  milliseconds WaitForSwitch(const char* what, Clock::time_point since, milliseconds bound,
                             const std::function<bool(const engine::api::StatusResponse&)>& pred,
                             const std::function<std::string()>& detail = {}) {
    const Clock::time_point give_up = since + bound + 20s;
    bool held = pred(EngineStatus());
    while (!held && Clock::now() < give_up) {
      std::this_thread::sleep_for(10ms);
      held = pred(EngineStatus());
    }
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - since);
    std::printf("switch %-40s %6lld ms (bound %lld ms)\n", what, static_cast<long long>(took.count()),
                static_cast<long long>(bound.count()));
    std::fflush(stdout);
    EXPECT_TRUE(held) << what << " never happened\n" << LogCapture::Get().All() << (detail && !held ? detail() : "");
    EXPECT_LE(took, bound) << what << (detail && held && took > bound ? "\n" + detail() : "");
    return took;
  }

  // `korvel status` (text, or --json) as a user runs it in the client's namespaces.
  std::string KorvelStatus(bool as_json = false) {
    std::vector<std::string> args = {"env",     "-i",
                                     "HOME=" + home_, "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                     "NO_COLOR=1", "KORVEL_DISABLE_UPDATE_CHECK=1",
                                     "LANG=C.UTF-8", test_paths::BinaryDir() + "/korvel",
                                     "status"};
    if (as_json) args.push_back("--json");
    auto run = world_->Run(Node::kClient, args, 30s);
    EXPECT_TRUE(run.status) << run.out;
    return run.out;
  }
  // The row of `korvel status` that starts with name, split into words.
  std::vector<std::string> StatusRow(const std::string& name) {
    std::istringstream lines(KorvelStatus());
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with(name + " ")) continue;
      std::istringstream words(line.substr(name.size()));
      std::vector<std::string> out;
      for (std::string word; words >> word;) out.push_back(word);
      return out;
    }
    return {};
  }
  // Expects `korvel status` to show the site connected in that mode, and the
  // device to send to the endpoint. The status names the site's public
  // endpoint while it is relayed: the path checks write what they test.
  // shown: the endpoint as the status names it, when the server gave it by
  // name; empty: the endpoint itself.
  void ExpectShown(Node site, const std::string& endpoint, const std::string& mode, const std::string& shown = "") {
    // A relay answer writes the relay's address as the answer gave it (no
    // port), each path-check pass the endpoint it tests. The answer to a
    // second relay request may land after a pass, so the row is awaited
    // itself: the next pass writes it again.
    std::vector<std::string> row;
    if (mode == "Relay") {
      EXPECT_TRUE(Eventually(
          [&] {
            row = StatusRow(PathWorld::SiteName(site));
            return row.size() >= 3 && row.front() == PathWorld::PublicEndpoint(site) && row[1] == "Connected" &&
                   row.back() == mode;
          },
          10 * kMaxInterval));
    } else {
      row = StatusRow(PathWorld::SiteName(site));
    }
    ASSERT_GE(row.size(), 3u) << KorvelStatus();
    EXPECT_EQ(row.front(), mode == "Relay" ? PathWorld::PublicEndpoint(site) : shown.empty() ? endpoint : shown)
        << KorvelStatus();
    EXPECT_EQ(row[1], "Connected") << KorvelStatus();
    EXPECT_EQ(row.back(), mode) << KorvelStatus();
    EXPECT_EQ(DeviceEndpoint(site), endpoint);
  }
  // The endpoint of the site's peer on the engine's device (its UAPI socket).
  std::string DeviceEndpoint(Node site) {
    auto shown = world_->Must(Node::kClient, {"wg", "show", "korvel", "endpoints"});
    EXPECT_TRUE(shown) << shown.error().What();
    const std::string key = world_->PublicKey(site);
    std::istringstream lines(shown.value_or(""));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(key + "\t")) return line.substr(key.size() + 1);
    }
    return "";
  }

  // The local API's answer to a probing request, from the client's namespaces.
  std::optional<json> Probe(const std::string& method, const std::string& path) {
    auto run = world_->Run(Node::kClient, {"curl", "-sf", "--max-time", "10", "--unix-socket", "/var/run/korvel.sock",
                                           "-X", method, "http://engine" + path});
    json answer = json::parse(run.out, nullptr, false);
    if (!run.status || !answer.is_object()) return std::nullopt;
    return answer;
  }

  bool Pings(const std::string& address, int count = 2) {
    auto ping = world_->Run(Node::kClient, {"ping", "-c", std::to_string(count), "-i", "0.2", "-W", "2", address});
    return ping.status.has_value();
  }

  // Counts the WireGuard datagrams to or from an endpoint through the
  // router: those longer than the path checks' 23-byte tests.
  int CountWireGuard(const char* direction, const std::string& endpoint) {
    const size_t colon = endpoint.find(':');
    const char* port = *direction == 'd' ? "dport" : "sport";
    auto handle = world_->Count(fmt::format("ip {} {} udp {} {} udp length > 31", direction, endpoint.substr(0, colon),
                                            port, endpoint.substr(colon + 1)));
    EXPECT_TRUE(handle) << handle.error().What();
    return handle.value_or(-1);
  }
  uint64_t Counted(int handle) {
    auto counted = world_->Counted(handle);
    EXPECT_TRUE(counted) << counted.error().What();
    return counted.value_or(0);
  }
  // The same at the client, which also sees its LAN: what it sent to the
  // endpoint (direction "daddr") or received from it ("saddr"); returns a
  // reader.
  std::function<uint64_t()> CountWireGuardAtClient(const char* direction, const std::string& endpoint) {
    const size_t colon = endpoint.find(':');
    const bool sent = *direction == 'd';
    auto handle = world_->CountAtClient(fmt::format("ip {} {} udp {} {} udp length > 31", direction,
                                                    endpoint.substr(0, colon), sent ? "dport" : "sport",
                                                    endpoint.substr(colon + 1)),
                                        sent);
    EXPECT_TRUE(handle) << handle.error().What();
    return [this, handle = handle.value_or(-1), sent] {
      auto counted = world_->CountedAtClient(handle, sent);
      EXPECT_TRUE(counted) << counted.error().What();
      return counted.value_or(0);
    };
  }

  // The site's wireguard-go sends five datagrams over the path the engine
  // left (`over`), as those in flight at a switch do; the client sees them
  // come. Then five pings from the client, each a datagram on the path in
  // use, and none may have gone to the path left.
  void ExpectStalePacketsMoveNothing(Node site, SitePath over, const std::string& left, const std::string& in_use) {
    const auto towards_left = CountWireGuardAtClient("daddr", left);
    const auto from_left = CountWireGuardAtClient("saddr", left);
    for (int i = 0; i < 20 && from_left() < 5; ++i) ASSERT_TRUE(world_->PingClientOver(site, over));
    ASSERT_GE(from_left(), 5u) << "the site's datagrams did not come over the path left";
    EXPECT_TRUE(Pings(PathWorld::ServerIP(site), 5)) << LogCapture::Get().All();
    EXPECT_EQ(towards_left(), 0u) << "datagrams went back to " << left << "\n" << LogCapture::Get().All();
    EXPECT_EQ(DeviceEndpoint(site), in_use);
  }

  // The site's record in the engine: what the server said of it.
  engine::peers::SiteConfig Record(Node site) {
    auto manager = engine::client::ClientTestAccess::PeerManager(*engine_);
    std::optional<engine::peers::SiteConfig> record = manager ? manager->GetPeer(PathWorld::SiteId(site)) : std::nullopt;
    EXPECT_TRUE(record) << "no record of " << PathWorld::SiteName(site);
    return record.value_or(engine::peers::SiteConfig{});
  }

  // Site-a connected directly, then its public address moved to
  // MovedEndpoint (PathWorld::MovePublicAddress); the engine follows it only
  // once the site sends from there.
  void ConnectDirectlyAndMoveSiteA(const SiteRecordOptions& record = {}, const ConnectOptions& how = {}) {
    Connect({world_->SiteRecord(Node::kSiteA, record)}, how);
    WaitForSwitch("site-a connected directly", Clock::now(), 10s + kSlack, [&](const auto& s) {
      const auto peer = PeerOf(s, Node::kSiteA);
      return peer.Connected && peer.HolepunchConnected;
    });
    auto port = world_->Must(Node::kClient, {"wg", "show", "korvel", "listen-port"});
    ASSERT_TRUE(port) << port.error().What();
    ASSERT_TRUE(world_->MovePublicAddress(static_cast<uint16_t>(std::stoi(*port))));
  }

  // The chain ids of the requests of the type the engine sent for the site, in order.
  std::vector<std::string> ChainsOf(const std::string& type, Node site) {
    std::vector<std::string> chains;
    for (const auto& message : Messages(type)) {
      if (message["data"].value("siteId", 0) == PathWorld::SiteId(site)) chains.push_back(message["data"].value("chainId", ""));
    }
    return chains;
  }
  int RequestsFor(const std::string& type, Node site) { return static_cast<int>(ChainsOf(type, site).size()); }

  std::unique_ptr<PathWorld> world_;
  std::string home_;
};

TEST_F(PathSwitchingTest, DirectPathCutMovesTheSiteToItsRelayAndItsReturnMovesItBack) {
  InClient([&] {
    Connect({world_->SiteRecord(Node::kSiteA), world_->SiteRecord(Node::kSiteB)});
    const std::string direct = PathWorld::PublicEndpoint(Node::kSiteA);
    const std::string relay = PathWorld::RelayAddress(Node::kSiteA) + ":21820";
    WaitForSwitch("site-a connected directly", Clock::now(), 10s + kSlack, [&](const auto& s) {
      const auto peer = PeerOf(s, Node::kSiteA);
      return peer.Connected && !peer.IsRelay && peer.HolepunchConnected;
    });
    ExpectShown(Node::kSiteA, direct, "Direct");

    Clock::time_point cut = Clock::now();
    auto rule = world_->Drop("ip daddr " + PathWorld::RelayAddress(Node::kSiteA) + " udp dport 51830");
    ASSERT_TRUE(rule) << rule.error().What();
    WaitForSwitch("site-a direct cut: relay", cut, kDirectToRelayBound,
                  [&](const auto& s) { return PeerOf(s, Node::kSiteA).IsRelay; });
    EXPECT_TRUE(Pings(PathWorld::ServerIP(Node::kSiteA))) << LogCapture::Get().All();
    WaitForSwitch("site-a connected over the relay", cut, kDirectToRelayBound + kSiteDownBound,
                  [&](const auto& s) { return PeerOf(s, Node::kSiteA).Connected; });
    ExpectShown(Node::kSiteA, relay, "Relay");
    // Site-b never moved.
    EXPECT_FALSE(PeerOf(EngineStatus(), Node::kSiteB).IsRelay);
    // The answer's chain id stopped the request: no more are sent in three
    // resend intervals.
    const int relays = RequestsFor("client/wg/relay", Node::kSiteA);
    EXPECT_GE(relays, 1);
    EXPECT_FALSE(Server().Wait("messages", static_cast<int>(Messages("client/wg/relay").size()) + 1, 3 * 300ms,
                               "client/wg/relay"));

    Clock::time_point back = Clock::now();
    ASSERT_TRUE(world_->Restore(*rule));
    WaitForSwitch("site-a direct back: unrelay", back, kRelayToDirectBound,
                  [&](const auto& s) { return !PeerOf(s, Node::kSiteA).IsRelay; });
    EXPECT_TRUE(Pings(PathWorld::ServerIP(Node::kSiteA))) << LogCapture::Get().All();
    ExpectShown(Node::kSiteA, direct, "Direct");
    EXPECT_GE(RequestsFor("client/wg/unrelay", Node::kSiteA), 1);
  });
}

TEST_F(PathSwitchingTest, UnansweredRelayRequestsKeepOneChainPerSiteAndEndWithTheSite) {
  InClient([&] {
    Connect({world_->SiteRecord(Node::kSiteA), world_->SiteRecord(Node::kSiteB)}, {.answer_relays = false});
    WaitForSwitch("site-a connected directly", Clock::now(), 10s + kSlack,
                  [&](const auto& s) { return PeerOf(s, Node::kSiteA).HolepunchConnected; });
    auto rule = world_->Drop("ip daddr " + PathWorld::RelayAddress(Node::kSiteA) + " udp dport 51830");
    ASSERT_TRUE(rule) << rule.error().What();
    // Passes keep failing while the server stays silent: each asks again,
    // under the chain of the request already running.
    ASSERT_TRUE(Eventually([&] { return RequestsFor("client/wg/relay", Node::kSiteA) >= 4; }, kDirectToRelayBound + 5s))
        << LogCapture::Get().All();
    const std::vector<std::string> chains = ChainsOf("client/wg/relay", Node::kSiteA);
    for (const std::string& chain : chains) EXPECT_EQ(chain, chains.front()) << json(chains).dump();
    EXPECT_EQ(RequestsFor("client/wg/relay", Node::kSiteB), 0);

    // The site goes: its requests stop with it.
    ASSERT_TRUE(Server().Send({{"type", "client/wg/peer/remove"}, {"data", {{"siteId", PathWorld::SiteId(Node::kSiteA)}}}}));
    ASSERT_TRUE(Eventually([&] { return !EngineStatus().PeerStatuses.contains(PathWorld::SiteId(Node::kSiteA)); }, 5s));
    EXPECT_FALSE(Server().Wait("messages", static_cast<int>(Messages("client/wg/relay").size()) + 1, 3 * 300ms,
                               "client/wg/relay"))
        << json(ChainsOf("client/wg/relay", Node::kSiteA)).dump();
  });
}

TEST_F(PathSwitchingTest, ForcedRelayStaysOnTheRelayWhateverThePublicPathDoes) {
  InClient([&] {
    Connect({world_->SiteRecord(Node::kSiteA, {.lan = true}), world_->SiteRecord(Node::kSiteB)}, {.force_relay = true});
    // Site-a's LAN is still tested and taken; site-b goes to its relay at once.
    WaitForSwitch("site-b relayed at start", Clock::now(), 10s + kSlack, [&](const auto& s) {
      return PeerOf(s, Node::kSiteB).IsRelay && PeerOf(s, Node::kSiteB).Connected;
    });
    ExpectShown(Node::kSiteB, PathWorld::RelayAddress(Node::kSiteB) + ":21820", "Relay");
    WaitForSwitch("site-a on its LAN", Clock::now(), kMaxInterval + kLanTimeout + kSlack,
                  [&](const auto& s) { return PeerOf(s, Node::kSiteA).IsLocal; });
    EXPECT_TRUE(Pings(PathWorld::ServerIP(Node::kSiteB))) << LogCapture::Get().All();

    // The public path answers all along, yet no unrelay is asked for, and
    // its loss asks for no further relay.
    auto rule = world_->Drop("ip daddr " + PathWorld::RelayAddress(Node::kSiteB) + " udp dport 51830");
    ASSERT_TRUE(rule) << rule.error().What();
    const int relays = RequestsFor("client/wg/relay", Node::kSiteB);
    EXPECT_FALSE(Server().Wait("messages", static_cast<int>(Messages("client/wg/relay").size()) + 1,
                               kDirectToRelayBound - kSlack, "client/wg/relay"));
    EXPECT_EQ(RequestsFor("client/wg/relay", Node::kSiteB), relays);
    EXPECT_EQ(RequestsFor("client/wg/unrelay", Node::kSiteB), 0);
    EXPECT_EQ(RequestsFor("client/wg/unrelay", Node::kSiteA), 0);
    EXPECT_TRUE(PeerOf(EngineStatus(), Node::kSiteB).IsRelay);
    EXPECT_EQ(DeviceEndpoint(Node::kSiteB), PathWorld::RelayAddress(Node::kSiteB) + ":21820");
  });
}

TEST_F(PathSwitchingTest, AnEndpointWithoutAPortIsTestedWhereWireGuardSends) {
  InClient([&] {
    // The relay port answers magic tests too: cut, so that only a test of
    // WireGuard's own port 51820 can succeed.
    auto rule = world_->Drop("ip daddr " + PathWorld::RelayAddress(Node::kSiteB) + " udp dport 21820");
    ASSERT_TRUE(rule) << rule.error().What();
    Connect({world_->SiteRecord(Node::kSiteB, {.portless = true})});
    WaitForSwitch("portless site-b connected directly", Clock::now(), 10s + kSlack, [&](const auto& s) {
      const auto peer = PeerOf(s, Node::kSiteB);
      return peer.Connected && peer.HolepunchConnected;
    });
    EXPECT_EQ(DeviceEndpoint(Node::kSiteB), PathWorld::RelayAddress(Node::kSiteB) + ":51820");
    EXPECT_EQ(RequestsFor("client/wg/relay", Node::kSiteB), 0);
    EXPECT_FALSE(PeerOf(EngineStatus(), Node::kSiteB).IsRelay);
  });
}

TEST_F(PathSwitchingTest, ReachableLanIsPreferredAndItsLossFallsBackToThePublicPath) {
  InClient([&] {
    Connect({world_->SiteRecord(Node::kSiteA, {.lan = true}), world_->SiteRecord(Node::kSiteB)});
    WaitForSwitch("site-a on its LAN at start", Clock::now(), 10s + kSlack,
                  [&](const auto& s) { return PeerOf(s, Node::kSiteA).IsLocal; });
    EXPECT_EQ(PeerOf(EngineStatus(), Node::kSiteA).Endpoint, PathWorld::LanEndpoint());
    EXPECT_TRUE(Pings(PathWorld::ServerIP(Node::kSiteA))) << LogCapture::Get().All();
    WaitForSwitch("site-a connected on its LAN", Clock::now(), kSiteDownBound,
                  [&](const auto& s) { return PeerOf(s, Node::kSiteA).Connected; });
    ExpectShown(Node::kSiteA, PathWorld::LanEndpoint(), "Local");
    EXPECT_GE(RequestsFor("client/wg/local", Node::kSiteA), 1);

    Clock::time_point cut = Clock::now();
    ASSERT_TRUE(world_->SetLink(Node::kSiteA, "lan0", false));
    WaitForSwitch("site-a LAN lost: public path", cut, kLanLossBound, [&](const auto& s) {
      const auto peer = PeerOf(s, Node::kSiteA);
      return !peer.IsLocal && peer.Endpoint == PathWorld::PublicEndpoint(Node::kSiteA);
    });
    EXPECT_TRUE(Pings(PathWorld::ServerIP(Node::kSiteA))) << LogCapture::Get().All();
    WaitForSwitch("site-a connected on the public path", cut, kLanLossBound + kSiteDownBound,
                  [&](const auto& s) { return PeerOf(s, Node::kSiteA).Connected; });
    ExpectShown(Node::kSiteA, PathWorld::PublicEndpoint(Node::kSiteA), "Direct");
    EXPECT_GE(RequestsFor("client/wg/unlocal", Node::kSiteA), 1);
    // The public path works, so no relay was asked for.
    EXPECT_EQ(RequestsFor("client/wg/relay", Node::kSiteA), 0);

    // The LAN back: the path checks take it again.
    Clock::time_point back = Clock::now();
    ASSERT_TRUE(world_->SetLink(Node::kSiteA, "lan0", true));
    WaitForSwitch("site-a LAN back: local", back, kMaxInterval + kLanTimeout + kSlack,
                  [&](const auto& s) { return PeerOf(s, Node::kSiteA).IsLocal; });
    EXPECT_TRUE(Pings(PathWorld::ServerIP(Node::kSiteA))) << LogCapture::Get().All();
  });
}

// Datagrams of the site still on the way over its public path when the
// engine took the LAN must not take the device back there: the LAN switch
// is the path monitor's, and the status and the device keep agreeing.
TEST_F(PathSwitchingTest, PacketsFromThePublicPathDoNotUndoALanSwitch) {
  InClient([&] {
    Connect({world_->SiteRecord(Node::kSiteA, {.lan = true})});
    WaitForSwitch("site-a on its LAN at start", Clock::now(), 10s + kSlack,
                  [&](const auto& s) { return PeerOf(s, Node::kSiteA).IsLocal; });
    WaitForSwitch("site-a connected on its LAN", Clock::now(), kSiteDownBound,
                  [&](const auto& s) { return PeerOf(s, Node::kSiteA).Connected; });
    ExpectShown(Node::kSiteA, PathWorld::LanEndpoint(), "Local");
    ExpectStalePacketsMoveNothing(Node::kSiteA, SitePath::kPublic, PathWorld::PublicEndpoint(Node::kSiteA),
                                  PathWorld::LanEndpoint());
    ExpectShown(Node::kSiteA, PathWorld::LanEndpoint(), "Local");
  });
}

// Where the direct path fails one way, the site's datagrams over it still
// arrive; following them would leave the relay for a path that carries
// nothing back.
TEST_F(PathSwitchingTest, PacketsFromTheDirectPathDoNotUndoARelaySwitch) {
  InClient([&] {
    Connect({world_->SiteRecord(Node::kSiteA)});
    const std::string direct = PathWorld::PublicEndpoint(Node::kSiteA);
    const std::string relay = PathWorld::RelayAddress(Node::kSiteA) + ":21820";
    WaitForSwitch("site-a connected directly", Clock::now(), 10s + kSlack, [&](const auto& s) {
      const auto peer = PeerOf(s, Node::kSiteA);
      return peer.Connected && peer.HolepunchConnected;
    });
    Clock::time_point cut = Clock::now();
    auto rule = world_->Drop("ip daddr " + PathWorld::RelayAddress(Node::kSiteA) + " udp dport 51830");
    ASSERT_TRUE(rule) << rule.error().What();
    WaitForSwitch("site-a direct cut one way: relay", cut, kDirectToRelayBound,
                  [&](const auto& s) { return PeerOf(s, Node::kSiteA).IsRelay; });
    WaitForSwitch("site-a connected over the relay", cut, kDirectToRelayBound + kSiteDownBound,
                  [&](const auto& s) { return PeerOf(s, Node::kSiteA).Connected; });
    ExpectShown(Node::kSiteA, relay, "Relay");
    ExpectStalePacketsMoveNothing(Node::kSiteA, SitePath::kPublic, direct, relay);
    ExpectShown(Node::kSiteA, relay, "Relay");
    EXPECT_TRUE(PeerOf(EngineStatus(), Node::kSiteA).IsRelay);
  });
}

// The server names the site's endpoint and relay by names, which the
// world's name server answers. After the relay and the unrelay (its answer
// by name too) the site's datagrams still coming over the relay move
// nothing, and the record keeps the names, so the server's unchanged sync
// changes nothing either.
TEST_F(PathSwitchingTest, PacketsFromANamedRelayDoNotUndoAnUnrelay) {
  InClient([&] {
    const json site = world_->SiteRecord(Node::kSiteA, {.named = true});
    Connect({site}, {.named = true});
    const std::string named = PathWorld::NamedEndpoint(Node::kSiteA, SitePath::kPublic);
    const std::string direct = PathWorld::PublicEndpoint(Node::kSiteA);
    const std::string relay = PathWorld::RelayAddress(Node::kSiteA) + ":21820";
    WaitForSwitch("named site-a connected directly", Clock::now(), 10s + kSlack, [&](const auto& s) {
      const auto peer = PeerOf(s, Node::kSiteA);
      return peer.Connected && peer.HolepunchConnected;
    });
    ASSERT_EQ(DeviceEndpoint(Node::kSiteA), direct);

    Clock::time_point cut = Clock::now();
    auto rule = world_->Drop("ip daddr " + PathWorld::RelayAddress(Node::kSiteA) + " udp dport 51830");
    ASSERT_TRUE(rule) << rule.error().What();
    WaitForSwitch("named site-a direct cut: relay", cut, kDirectToRelayBound,
                  [&](const auto& s) { return PeerOf(s, Node::kSiteA).IsRelay; });
    ASSERT_EQ(DeviceEndpoint(Node::kSiteA), relay);
    Clock::time_point back = Clock::now();
    ASSERT_TRUE(world_->Restore(*rule));
    WaitForSwitch("named site-a direct back: unrelay", back, kRelayToDirectBound,
                  [&](const auto& s) { return !PeerOf(s, Node::kSiteA).IsRelay; });
    ASSERT_EQ(DeviceEndpoint(Node::kSiteA), direct);

    ExpectStalePacketsMoveNothing(Node::kSiteA, SitePath::kRelay, relay, direct);
    ExpectShown(Node::kSiteA, direct, "Direct", named);
    EXPECT_EQ(Record(Node::kSiteA).endpoint, named);
    // As decoded, with the relay's default port.
    EXPECT_EQ(Record(Node::kSiteA).relay_endpoint, PathWorld::HostName(Node::kSiteA, SitePath::kRelay) + ":21820");

    ASSERT_TRUE(Server().Send({{"type", "client/sync"}, {"data", {{"sites", {site}}}}}));
    ASSERT_TRUE(Eventually([&] { return LogCapture::Get().Contains("Sync completed"); }, kSlack));
    EXPECT_FALSE(LogCapture::Get().Contains("Sync: Updating peer")) << LogCapture::Get().All();
    EXPECT_EQ(DeviceEndpoint(Node::kSiteA), direct);
    EXPECT_EQ(Record(Node::kSiteA).endpoint, named);
    EXPECT_TRUE(Pings(PathWorld::ServerIP(Node::kSiteA))) << LogCapture::Get().All();
  });
}

// Site-a's LAN endpoint is named. Once the LAN stops carrying the client's
// datagrams (cut one way, at the site) the engine falls back to the public
// path, and the site's datagrams still coming over the LAN move nothing.
TEST_F(PathSwitchingTest, PacketsFromANamedLanEndpointDoNotUndoItsFallBack) {
  InClient([&] {
    Connect({world_->SiteRecord(Node::kSiteA, {.lan = true, .named = true})}, {.named = true});
    const std::string direct = PathWorld::PublicEndpoint(Node::kSiteA);
    WaitForSwitch("named site-a on its LAN at start", Clock::now(), 10s + kSlack,
                  [&](const auto& s) { return PeerOf(s, Node::kSiteA).IsLocal; });
    ASSERT_EQ(DeviceEndpoint(Node::kSiteA), PathWorld::LanEndpoint());

    Clock::time_point cut = Clock::now();
    auto dropped = world_->Must(Node::kSiteA, {"nft", "add table inet cut; "
                                                      "add chain inet cut input { type filter hook input priority 0; }; "
                                                      "add rule inet cut input iifname lan0 udp dport 51830 drop"});
    ASSERT_TRUE(dropped) << dropped.error().What();
    WaitForSwitch("named site-a LAN cut one way: public path", cut, kLanLossBound,
                  [&](const auto& s) { return !PeerOf(s, Node::kSiteA).IsLocal; });
    ASSERT_EQ(DeviceEndpoint(Node::kSiteA), direct);

    ExpectStalePacketsMoveNothing(Node::kSiteA, SitePath::kLan, PathWorld::LanEndpoint(), direct);
    ExpectShown(Node::kSiteA, direct, "Direct", PathWorld::NamedEndpoint(Node::kSiteA, SitePath::kPublic));
    const engine::peers::SiteConfig record = Record(Node::kSiteA);
    EXPECT_EQ(record.endpoint, PathWorld::NamedEndpoint(Node::kSiteA, SitePath::kPublic));
    EXPECT_EQ(record.local_endpoints, std::vector<std::string>{PathWorld::NamedEndpoint(Node::kSiteA, SitePath::kLan)});
  });
}

// A source that is none of the site's paths (its NAT gave it a new public
// address) is followed at once, as WireGuard does, and the status and the
// path checks move there with the device.
TEST_F(PathSwitchingTest, ASiteWhosePublicAddressMovesIsFollowedThere) {
  InClient([&] {
    ConnectDirectlyAndMoveSiteA();
    const std::string moved = PathWorld::MovedEndpoint();
    const int tests_of_moved = world_->Count(fmt::format("ip daddr {} udp dport 51830 udp length 31", moved.substr(0, moved.find(':')))).value_or(-1);
    ASSERT_GE(tests_of_moved, 0);

    Clock::time_point sent = Clock::now();
    ASSERT_TRUE(world_->PingClientOver(Node::kSiteA, SitePath::kMoved));
    // A moved site goes on sending from its new address: one datagram whose
    // roam an endpoint write of the engine's overtook is followed by the next.
    Eventually([&] {
      if (DeviceEndpoint(Node::kSiteA) == moved) return true;
      world_->PingClientOver(Node::kSiteA, SitePath::kMoved);
      return false;
    }, kSlack);
    WaitForSwitch("site-a followed to its new address", sent, kSlack, [&](const auto& s) {
      return PeerOf(s, Node::kSiteA).Endpoint == moved && DeviceEndpoint(Node::kSiteA) == moved;
    });
    // The path checks test the new address from then on.
    EXPECT_TRUE(Eventually([&] { return Counted(tests_of_moved) > 0; }, kMaxInterval + kPublicTimeout + kSlack))
        << LogCapture::Get().All();
    EXPECT_TRUE(Pings(PathWorld::ServerIP(Node::kSiteA))) << LogCapture::Get().All();
    ExpectShown(Node::kSiteA, moved, "Direct");
  });
}

// The client's namespace counts the WireGuard datagrams to an endpoint that
// the engine sends into its tunnel (out through "korvel"); returns a reader.
std::function<uint64_t()> CountIntoTunnel(PathWorld& world, const std::string& endpoint) {
  const size_t colon = endpoint.find(':');
  auto added = world.Must(Node::kClient, {"nft", fmt::format("add table ip intunnel; add chain ip intunnel out {{ type filter hook "
                                                             "output priority 0; }}; add rule ip intunnel out oifname korvel "
                                                             "ip daddr {} udp dport {} counter",
                                                             endpoint.substr(0, colon), endpoint.substr(colon + 1))});
  EXPECT_TRUE(added) << added.error().What();
  return [&world] {
    auto listed = world.Must(Node::kClient, {"nft", "-j", "list", "chain", "ip", "intunnel", "out"});
    if (!listed) return uint64_t{0};
    const json parsed = json::parse(*listed);
    for (const auto& item : parsed["nftables"]) {
      if (!item.contains("rule")) continue;
      for (const auto& expr : item["rule"]["expr"]) {
        if (expr.contains("counter")) return expr["counter"]["packets"].get<uint64_t>();
      }
    }
    return uint64_t{0};
  };
}

class FollowedMoveTest : public PathSwitchingTest {
 protected:
  // Site-a connected directly, then followed to its moved address.
  void ConnectAndMove(const SiteRecordOptions& record = {}, const ConnectOptions& how = {}) {
    ConnectDirectlyAndMoveSiteA(record, how);
    FollowOver(SitePath::kMoved, PathWorld::MovedEndpoint());
  }
  // Site-a sends over the path until the engine's device and status are at
  // `endpoint` (the status names `shown` there, when given).
  void FollowOver(SitePath path, const std::string& endpoint, const std::string& shown = "") {
    ASSERT_TRUE(Eventually([&] {
      if (DeviceEndpoint(Node::kSiteA) == endpoint &&
          PeerOf(EngineStatus(), Node::kSiteA).Endpoint == (shown.empty() ? endpoint : shown)) {
        return true;
      }
      world_->PingClientOver(Node::kSiteA, path);
      return false;
    }, kSlack)) << "the engine sends to " << DeviceEndpoint(Node::kSiteA) << " and shows "
                << PeerOf(EngineStatus(), Node::kSiteA).Endpoint << "\n"
                << LogCapture::Get().All();
  }
};

// The server knows nothing of the move: its next "client/sync" names the
// site as before, which is no change. The engine stays on the new address,
// sends nothing to the old one, which answers no more, and logs no update.
TEST_F(FollowedMoveTest, AnUnchangedSyncLeavesTheFollowedSiteWhereItIs) {
  InClient([&] {
    ConnectAndMove();
    const std::string old = PathWorld::PublicEndpoint(Node::kSiteA);
    auto dead = world_->Drop("ip daddr " + PathWorld::RelayAddress(Node::kSiteA) + " udp dport 51830");
    ASSERT_TRUE(dead) << dead.error().What();
    const int towards_old = CountWireGuard("daddr", old);

    ASSERT_TRUE(Server().Send({{"type", "client/sync"}, {"data", {{"sites", {world_->SiteRecord(Node::kSiteA)}}}}}));
    ASSERT_TRUE(Eventually([&] { return LogCapture::Get().Contains("Sync completed"); }, kSlack));
    EXPECT_FALSE(LogCapture::Get().Contains("Sync: Updating peer")) << LogCapture::Get().All();
    // Fifteen seconds of pings, each a datagram on the path in use.
    auto ping = world_->Run(Node::kClient, {"ping", "-c", "15", "-i", "1", "-W", "2", PathWorld::ServerIP(Node::kSiteA)}, 40s);
    EXPECT_NE(ping.out.find(" 15 received"), std::string::npos) << ping.out << LogCapture::Get().All();
    EXPECT_EQ(Counted(towards_old), 0u) << "datagrams went back to " << old << "\n" << LogCapture::Get().All();
    EXPECT_EQ(DeviceEndpoint(Node::kSiteA), PathWorld::MovedEndpoint());
    ExpectShown(Node::kSiteA, PathWorld::MovedEndpoint(), "Direct");
  });
}

// The move and its return: the site's address comes back (the moved one
// stops answering) and its WireGuard sends from the endpoint the server
// gave. The engine goes home with it, the status and the path checks too,
// and the tunnel answers across each address. A path check of the moved
// address, sent once that stopped answering, is still waiting for its
// answer when the site comes home (the checks wait long here): its failure
// counts for nothing there.
TEST_F(FollowedMoveTest, AFollowedSiteIsFollowedHomeWhenItsEndpointAnswersAgain) {
  constexpr milliseconds kLongCheck = 3s;
  InClient([&] {
    ConnectAndMove({}, {.public_timeout = kLongCheck});
    const std::string home = PathWorld::PublicEndpoint(Node::kSiteA);
    const std::string moved = PathWorld::MovedEndpoint();
    EXPECT_TRUE(Pings(PathWorld::ServerIP(Node::kSiteA))) << LogCapture::Get().All();
    ExpectShown(Node::kSiteA, moved, "Direct");

    auto dead = world_->Drop("ip daddr " + moved.substr(0, moved.find(':')) + " udp dport 51830");
    ASSERT_TRUE(dead) << dead.error().What();
    const int tests_of_home =
        world_->Count(fmt::format("ip daddr {} udp dport 51830 udp length 31", home.substr(0, home.find(':')))).value_or(-1);
    ASSERT_GE(tests_of_home, 0);
    const int tests_of_moved =
        world_->Count(fmt::format("ip daddr {} udp dport 51830 udp length 31", moved.substr(0, moved.find(':')))).value_or(-1);
    ASSERT_GE(tests_of_moved, 0);
    ASSERT_TRUE(Eventually([&] { return Counted(tests_of_moved) > 0; }, kMaxInterval + kLongCheck + kSlack))
        << "no check of the moved address after it died\n" << LogCapture::Get().All();
    Clock::time_point back = Clock::now();
    ASSERT_TRUE(Eventually([&] {
      if (DeviceEndpoint(Node::kSiteA) == home) return true;
      world_->PingClientOver(Node::kSiteA, SitePath::kPublic);
      return false;
    }, kSlack)) << "the engine still sends to " << DeviceEndpoint(Node::kSiteA) << "\n" << LogCapture::Get().All();
    WaitForSwitch("site-a followed home", back, kSlack, [&](const auto& s) {
      return PeerOf(s, Node::kSiteA).Endpoint == home && DeviceEndpoint(Node::kSiteA) == home;
    });
    EXPECT_TRUE(LogCapture::Get().Contains("Site 101 answered from its endpoint " + home + ": back there"));
    // The check of the moved address has ended: dropped, or (had it ended
    // before the way home) counted where it was sent.
    EXPECT_TRUE(Eventually([&] {
      return LogCapture::Get().Contains("Dropping the holepunch test of site 101 at " + moved) ||
             LogCapture::Get().Contains("Holepunch to site 101 (" + moved + ") is DISCONNECTED");
    }, kLongCheck + kSlack)) << LogCapture::Get().All();
    EXPECT_EQ(PeerOf(EngineStatus(), Node::kSiteA).Endpoint, home) << LogCapture::Get().All();
    EXPECT_TRUE(Pings(PathWorld::ServerIP(Node::kSiteA))) << LogCapture::Get().All();
    ExpectShown(Node::kSiteA, home, "Direct");
    // The path checks test home again.
    EXPECT_TRUE(Eventually([&] { return Counted(tests_of_home) > 0; }, kMaxInterval + kLongCheck + kSlack))
        << LogCapture::Get().All();
    EXPECT_EQ(RequestsFor("client/wg/relay", Node::kSiteA), 0) << LogCapture::Get().All();
  });
}

// A site whose endpoint name answers a second address (a second uplink):
// the engine follows the site there as a new source, a sync's lookup of the
// name finds that address, and the site comes home. Then it sends from the
// second address again, the site's own now: the engine follows it there,
// the status and the path checks too, and home again once home answers.
TEST_F(FollowedMoveTest, ASiteIsFollowedBetweenTheAddressesOfItsName) {
  InClient([&] {
    const SiteRecordOptions named{.named = true};
    ConnectAndMove(named, {.named = true});
    const std::string home = PathWorld::PublicEndpoint(Node::kSiteA);
    const std::string moved = PathWorld::MovedEndpoint();
    const std::string name = PathWorld::NamedEndpoint(Node::kSiteA, SitePath::kPublic);

    world_->names().Answer(PathWorld::HostName(Node::kSiteA, SitePath::kPublic), moved.substr(0, moved.find(':')));
    json changed = world_->SiteRecord(Node::kSiteA, named);
    changed["remoteSubnets"] = {"198.19.77.0/24"};
    ASSERT_TRUE(Server().Send({{"type", "client/sync"}, {"data", {{"sites", {changed}}}}}));
    ASSERT_TRUE(Eventually([&] { return LogCapture::Get().Contains("Sync: Successfully updated peer for site 101"); },
                           kSlack))
        << LogCapture::Get().All();
    EXPECT_EQ(DeviceEndpoint(Node::kSiteA), moved);
    FollowOver(SitePath::kPublic, home, name);
    EXPECT_TRUE(LogCapture::Get().Contains("Site 101 answered from its endpoint " + home + ": back there"));

    const int tests_of_moved =
        world_->Count(fmt::format("ip daddr {} udp dport 51830 udp length 31", moved.substr(0, moved.find(':')))).value_or(-1);
    ASSERT_GE(tests_of_moved, 0);
    FollowOver(SitePath::kMoved, moved);
    EXPECT_TRUE(LogCapture::Get().Contains("Site 101 answered from " + moved + ", an address of its endpoint: following it there"))
        << LogCapture::Get().All();
    // Its first uplink dies: the tunnel goes on over the second.
    auto home_dead = world_->Drop("ip daddr " + PathWorld::RelayAddress(Node::kSiteA) + " udp dport 51830");
    ASSERT_TRUE(home_dead) << home_dead.error().What();
    EXPECT_TRUE(Eventually([&] { return Counted(tests_of_moved) > 0; }, kMaxInterval + kPublicTimeout + kSlack))
        << LogCapture::Get().All();
    EXPECT_TRUE(Pings(PathWorld::ServerIP(Node::kSiteA), 3)) << LogCapture::Get().All();
    ExpectShown(Node::kSiteA, moved, "Direct");

    ASSERT_TRUE(world_->Restore(*home_dead));
    FollowOver(SitePath::kPublic, home, name);
    EXPECT_TRUE(Pings(PathWorld::ServerIP(Node::kSiteA))) << LogCapture::Get().All();
    ExpectShown(Node::kSiteA, home, "Direct", name);
    EXPECT_EQ(RequestsFor("client/wg/relay", Node::kSiteA), 0) << LogCapture::Get().All();
  });
}

// A site whose roamed address dies while its endpoint does not answer
// either goes to its relay; the path checks then test the endpoint the
// server gave, not the dead roam, and once it answers the site is unrelayed.
TEST_F(FollowedMoveTest, ARelayedSiteWhoseRoamDiedIsUnrelayedOnceItsEndpointAnswers) {
  InClient([&] {
    ConnectAndMove();
    const std::string home = PathWorld::PublicEndpoint(Node::kSiteA);
    const std::string moved = PathWorld::MovedEndpoint();
    Clock::time_point cut = Clock::now();
    auto roam_dead = world_->Drop("ip daddr " + moved.substr(0, moved.find(':')) + " udp dport 51830");
    ASSERT_TRUE(roam_dead) << roam_dead.error().What();
    auto home_dead = world_->Drop("ip daddr " + PathWorld::RelayAddress(Node::kSiteA) + " udp dport 51830");
    ASSERT_TRUE(home_dead) << home_dead.error().What();
    WaitForSwitch("site-a roam and endpoint cut: relay", cut, kDirectToRelayBound,
                  [&](const auto& s) { return PeerOf(s, Node::kSiteA).IsRelay; });

    Clock::time_point back = Clock::now();
    ASSERT_TRUE(world_->Restore(*home_dead));
    WaitForSwitch("site-a endpoint back: unrelay", back, kRelayToDirectBound,
                  [&](const auto& s) { return !PeerOf(s, Node::kSiteA).IsRelay; });
    EXPECT_TRUE(Pings(PathWorld::ServerIP(Node::kSiteA))) << LogCapture::Get().All();
    ExpectShown(Node::kSiteA, home, "Direct");
  });
}

// Another site whose subnet holds the address site-a was followed to: the
// subnet is routed, and site-a goes back to the endpoint the server gave
// before, so none of its datagrams enters the tunnel.
TEST_F(FollowedMoveTest, ARoamCostsNoOtherSiteItsSubnet) {
  InClient([&] {
    ConnectAndMove();
    const std::string moved = PathWorld::MovedEndpoint();
    const std::string held = moved.substr(0, moved.find(':')) + "/32";
    auto into_tunnel = CountIntoTunnel(*world_, moved);
    json site_b = world_->SiteRecord(Node::kSiteB);
    site_b["remoteSubnets"].push_back(held);
    ASSERT_TRUE(Server().Send({{"type", "client/wg/peer/add"}, {"data", site_b}}));
    ASSERT_TRUE(Eventually([&] { return LogCapture::Get().Contains("Added route for remote subnet: " + held); }, kSlack))
        << LogCapture::Get().All();
    EXPECT_EQ(DeviceEndpoint(Node::kSiteA), PathWorld::PublicEndpoint(Node::kSiteA));
    // The site goes on sending from its new address; none of it may take
    // the device into the route.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(world_->PingClientOver(Node::kSiteA, SitePath::kMoved));
    EXPECT_TRUE(Pings(PathWorld::ServerIP(Node::kSiteA), 5)) << LogCapture::Get().All();
    EXPECT_EQ(into_tunnel(), 0u) << LogCapture::Get().All();
    EXPECT_EQ(DeviceEndpoint(Node::kSiteA), PathWorld::PublicEndpoint(Node::kSiteA));
    auto route = world_->Must(Node::kClient, {"ip", "route", "get", moved.substr(0, moved.find(':'))});
    ASSERT_TRUE(route);
    EXPECT_NE(route->find("dev korvel"), std::string::npos) << *route;
  });
}

// An upstream DNS server the user named (`up --upstream-dns`) inside a
// site's subnet, without tunnel DNS: the subnet is routed, and the DNS
// proxy's queries reach that server as the kernel routes them, through the
// tunnel.
TEST_F(PathSwitchingTest, ANamedUpstreamInsideASiteIsAskedThroughTheTunnel) {
  InClient([&] {
    const std::string subnet = "198.19.61.0/24";
    const std::string upstream = "198.19.61.53";
    ASSERT_TRUE(world_->Must(Node::kSiteA, {"ip", "addr", "add", upstream + "/32", "dev", "lo"}));
    auto server = world_->StartNameServer(Node::kSiteA, upstream, {{"www.corp.test", "198.19.61.80"}});
    ASSERT_TRUE(server) << server.error().What();
    auto into_tunnel = CountIntoTunnel(*world_, upstream + ":53");
    json site = world_->SiteRecord(Node::kSiteA);
    site["remoteSubnets"].push_back(subnet);
    site["allowedIps"].push_back(subnet);
    Connect({site}, {.upstream_dns = {upstream + ":53"}});
    ASSERT_TRUE(Eventually([&] {
      return LogCapture::Get().Contains("Added route for remote subnet: " + subnet) ||
             LogCapture::Get().Contains("refusing the tunnel route " + subnet);
    }, kSlack)) << LogCapture::Get().All();
    auto route = world_->Must(Node::kClient, {"ip", "route", "get", upstream});
    ASSERT_TRUE(route) << route.error().What();
    EXPECT_NE(route->find("dev korvel"), std::string::npos) << *route << LogCapture::Get().All();
    WaitForSwitch("site-a connected", Clock::now(), 10s + kSlack,
                  [&](const auto& s) { return PeerOf(s, Node::kSiteA).Connected; });

    // The host asks the proxy, which forwards to the server the user named.
    std::string answer;
    EXPECT_TRUE(Eventually([&] {
      answer = world_->Run(Node::kClient, {"drill", "-Q", std::string("@") + kProxy, "www.corp.test", "A"}).out;
      return answer.find("198.19.61.80") != std::string::npos;
    }, kSlack)) << answer << LogCapture::Get().All();
    EXPECT_GE((*server)->queries(), 1);
    EXPECT_GE(into_tunnel(), 1u);
  });
}

TEST_F(PathSwitchingTest, LanAndPublicPathLostTogetherLandOnTheRelay) {
  InClient([&] {
    Connect({world_->SiteRecord(Node::kSiteA, {.lan = true})});
    WaitForSwitch("site-a on its LAN at start", Clock::now(), 10s + kSlack,
                  [&](const auto& s) { return PeerOf(s, Node::kSiteA).IsLocal; });

    // The fallback's own rapid test finds the public path dead too and asks
    // for the relay at once, without three more failing passes.
    Clock::time_point cut = Clock::now();
    auto rule = world_->Drop("ip daddr " + PathWorld::RelayAddress(Node::kSiteA) + " udp dport 51830");
    ASSERT_TRUE(rule) << rule.error().What();
    ASSERT_TRUE(world_->SetLink(Node::kSiteA, "lan0", false));
    WaitForSwitch("site-a LAN and direct lost: relay", cut, kLanLossBound + kDirectToRelayBound, [&](const auto& s) {
      const auto peer = PeerOf(s, Node::kSiteA);
      return !peer.IsLocal && peer.IsRelay;
    });
    WaitForSwitch("site-a connected over the relay", cut, kLanLossBound + kDirectToRelayBound + kSiteDownBound,
                  [&](const auto& s) { return PeerOf(s, Node::kSiteA).Connected; });
    ExpectShown(Node::kSiteA, PathWorld::RelayAddress(Node::kSiteA) + ":21820", "Relay");
    EXPECT_TRUE(Pings(PathWorld::ServerIP(Node::kSiteA))) << LogCapture::Get().All();
  });
}

TEST_F(PathSwitchingTest, SharedSubnetAndItsTrafficMoveToTheOtherSiteWhenTheOwnerLosesItsPath) {
  InClient([&] {
    Connect({world_->SiteRecord(Node::kSiteA, {.shared_subnet = true}),
             world_->SiteRecord(Node::kSiteB, {.shared_subnet = true})});
    WaitForSwitch("both sites connected", Clock::now(), 10s + kSlack, [&](const auto& s) {
      return PeerOf(s, Node::kSiteA).Connected && PeerOf(s, Node::kSiteB).Connected;
    });
    std::string owner_name;
    ASSERT_TRUE(Eventually([&] { return !(owner_name = world_->SharedSubnetOwner()).empty(); }, 10s))
        << LogCapture::Get().All();
    const Node owner = owner_name == "site-a" ? Node::kSiteA : Node::kSiteB;
    const Node other = owner == Node::kSiteA ? Node::kSiteB : Node::kSiteA;

    // Every path of the owner goes: direct, relay, and the tunnel over them.
    Clock::time_point cut = Clock::now();
    auto rule = world_->Drop("ip daddr " + PathWorld::RelayAddress(owner));
    ASSERT_TRUE(rule) << rule.error().What();
    WaitForSwitch("shared subnet owner down", cut, kSiteDownBound, [&](const auto& s) {
      return !PeerOf(s, owner).Connected || PeerOf(s, owner).IsRelay;
    });
    std::string now_answering;
    const bool moved = Eventually([&] { return (now_answering = world_->SharedSubnetOwner(300ms)) == PathWorld::SiteName(other); }, kSiteDownBound + 10s);
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - cut);
    std::printf("switch %-40s %6lld ms\n", "shared subnet traffic follows", static_cast<long long>(took.count()));
    EXPECT_TRUE(moved) << "still answering: " << now_answering << "\n" << LogCapture::Get().All();
    const std::vector<std::string> row = StatusRow(PathWorld::SiteName(other));
    ASSERT_FALSE(row.empty()) << KorvelStatus();
    EXPECT_EQ(row[1], "Connected") << KorvelStatus();
    // With the relay cut too, the in-tunnel tester finds the owner gone.
    WaitForSwitch("shared subnet owner disconnected", cut, kDirectToRelayBound + kSiteDownBound,
                  [&](const auto& s) { return !PeerOf(s, owner).Connected; });
    const std::vector<std::string> lost = StatusRow(PathWorld::SiteName(owner));
    ASSERT_GE(lost.size(), 2u) << KorvelStatus();
    EXPECT_EQ(lost[1], "Disconnected") << KorvelStatus();
    EXPECT_EQ(world_->SharedSubnetOwner(), PathWorld::SiteName(other));

    // Restored, the first owner comes back connected; the subnet keeps being
    // answered by a site.
    Clock::time_point back = Clock::now();
    ASSERT_TRUE(world_->Restore(*rule));
    WaitForSwitch("shared subnet first owner back", back, kRelayToDirectBound + kSiteDownBound, [&](const auto& s) {
      return PeerOf(s, owner).Connected;
    });
    EXPECT_FALSE(world_->SharedSubnetOwner().empty());
  });
}

TEST_F(PathSwitchingTest, ExitNodeStatusFollowsItsPings) {
  InClient([&] {
    Connect({world_->SiteRecord(Node::kSiteA)});
    const auto exit_seen = [&] {
      return world_->ExitNodeReport() + "the engine's device:\n" +
             world_->Run(Node::kClient, {"wg", "show", "korvel"}).out;
    };
    ASSERT_TRUE(Server().Send(world_->ExitNodeConnect()));
    WaitForSwitch(
        "exit node connected", Clock::now(), 10s + kSlack,
        [](const auto& s) { return s.ExitNode && s.ExitNode->Connected; }, exit_seen);
    std::vector<std::string> row = StatusRow("Korvel Server");
    ASSERT_GE(row.size(), 2u) << KorvelStatus();
    EXPECT_EQ(row[0], kExitServerIP);
    EXPECT_EQ(row[1], "Connected") << KorvelStatus();

    Clock::time_point cut = Clock::now();
    auto rule = world_->Drop("ip daddr " + PathWorld::RelayAddress(Node::kExit));
    ASSERT_TRUE(rule) << rule.error().What();
    WaitForSwitch("exit node pings stop: disconnected", cut, kExitDownBound,
                  [](const auto& s) { return s.ExitNode && !s.ExitNode->Connected; });
    row = StatusRow("Korvel Server");
    ASSERT_GE(row.size(), 2u) << KorvelStatus();
    EXPECT_EQ(row[1], "Disconnected") << KorvelStatus();
    // The sites are not the exit node's business.
    EXPECT_TRUE(PeerOf(EngineStatus(), Node::kSiteA).Connected);

    Clock::time_point back = Clock::now();
    ASSERT_TRUE(world_->Restore(*rule));
    WaitForSwitch(
        "exit node pings back: connected", back, kExitUpBound,
        [](const auto& s) { return s.ExitNode && s.ExitNode->Connected; }, exit_seen);
    row = StatusRow("Korvel Server");
    ASSERT_GE(row.size(), 2u) << KorvelStatus();
    EXPECT_EQ(row[1], "Connected") << KorvelStatus();
    const std::string printed = KorvelStatus(true);
    json shown = json::parse(printed.substr(std::min(printed.find('{'), printed.size())), nullptr, false);
    ASSERT_TRUE(shown.is_object()) << printed;
    EXPECT_TRUE(shown["exitNode"].value("connected", false)) << shown.dump();

    // Dropped and connected again: the status goes with it and comes back,
    // and the address translation still carries the echoes (the monitor
    // removed only its own rule of the shared address).
    ASSERT_TRUE(Server().Send({{"type", "client/wg/exitnode/disconnect"}, {"data", json::object()}}));
    WaitForSwitch("exit node dropped: no status", Clock::now(), kSlack, [](const auto& s) { return !s.ExitNode; });
    EXPECT_TRUE(StatusRow("Korvel Server").empty()) << KorvelStatus();
    ASSERT_TRUE(Server().Send(world_->ExitNodeConnect()));
    WaitForSwitch(
        "exit node connected again", Clock::now(), kExitUpBound + kSlack,
        [](const auto& s) { return s.ExitNode && s.ExitNode->Connected; }, exit_seen);
    EXPECT_TRUE(Pings(kExitServerIP)) << LogCapture::Get().All();
  });
}

TEST_F(PathSwitchingTest, OnDemandProbeRefreshesTheExitNodeAndThePathsAtOnce) {
  InClient([&] {
    Connect({world_->SiteRecord(Node::kSiteA)}, {.monitors_idle = true});
    ASSERT_TRUE(Server().Send(world_->ExitNodeConnect()));
    // The exit node's one check may come before its handshake: probes until
    // both are seen up.
    const auto both_up = [&](const engine::api::StatusResponse& status) {
      return status.ExitNode && status.ExitNode->Connected && PeerOf(status, Node::kSiteA).HolepunchConnected;
    };
    ASSERT_TRUE(Eventually([&] { return Probe("POST", "/probe").has_value() && both_up(EngineStatus()); }, 10s + kSlack))
        << LogCapture::Get().All();

    auto rule = world_->Drop("ip daddr " + PathWorld::RelayAddress(Node::kExit));
    ASSERT_TRUE(rule) << rule.error().What();
    auto site_rule = world_->Drop("ip daddr " + PathWorld::RelayAddress(Node::kSiteA) + " udp dport 51830");
    ASSERT_TRUE(site_rule) << site_rule.error().What();
    // A status read with "probe" runs the probe before it answers, within
    // the local API's 3 s.
    Clock::time_point asked = Clock::now();
    std::optional<json> answered = Probe("GET", "/status?probe=true");
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - asked);
    std::printf("switch %-40s %6lld ms\n", "probe: exit node and public path", static_cast<long long>(took.count()));
    ASSERT_TRUE(answered);
    EXPECT_LE(took, 3s + kSlack);
    EXPECT_FALSE((*answered)["exitNode"].value("connected", true)) << answered->dump();
    EXPECT_FALSE(PeerOf(EngineStatus(), Node::kSiteA).HolepunchConnected);
    EXPECT_EQ(StatusRow("Korvel Server").at(1), "Disconnected") << KorvelStatus();

    ASSERT_TRUE(world_->Restore(*rule));
    ASSERT_TRUE(world_->Restore(*site_rule));
    ASSERT_TRUE(Eventually([&] { return Probe("POST", "/probe").has_value() && both_up(EngineStatus()); }, 10s))
        << LogCapture::Get().All();
    EXPECT_EQ(StatusRow("Korvel Server").at(1), "Connected") << KorvelStatus();
  });
}

}  // namespace
}  // namespace korvel::e2e::paths
