// The built engine against a control server that means harm, in the
// scenario's namespaces: routes that would send the engine's own datagrams
// into its tunnel, floods of work (hole-punch site adds with fresh chains, a
// sync naming thousands of sites and their peers), a round of malformed
// messages, and the power mode's switch of the path monitor. Whatever the
// server sends, the engine keeps running with a bounded number of threads,
// routes none of its own datagrams into the tunnel, keeps its control channel
// and carries traffic to a real site (wireguard-go behind the obfuscation
// shim).
#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/harness/scenario_test.h"
#include "tests/e2e/hostile_server/hostile.h"
#include "tests/e2e/hostile_server/name_server.h"

namespace korvel::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::IsEmpty;

constexpr const char* kInterface = "korvel";
// A healthy engine with a site and its path monitor runs about 75 threads
// (the WireGuard device's workers, the DNS proxy, the local API, the
// channel). The floods below may add bounded work (rapid tests, on-demand
// probes), never a thread per message or per site: the peer requests of
// 2 000 hole-punch adds are timers of the channel, not 2 000 threads.
constexpr long kThreadBound = 400;
constexpr int kHolePunchAdds = 2000;
constexpr int kSyncedSites = 5000;
// Of those the server answers this many with their "peer/add": each new peer
// starts its path tests.
constexpr int kAnsweredSites = 250;
// The site's endpoint as the server names it; the scenario's DNS server on
// loopback (the engine's upstream) and its /etc/hosts resolve it.
constexpr const char* kSiteEndpointName = "gw1.corp.test";
constexpr const char* kSiteEndpointAddress = "198.18.1.2";

bool Logged(const std::vector<std::string>& log, const std::string& text) {
  return std::any_of(log.begin(), log.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

class HostileServerScenario : public ScenarioTest {
 protected:
  void SetUp() override {
    options_.sites = 2;
    ScenarioTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(WriteFile("/etc/hosts",
                          ReadFile("/etc/hosts") + kSiteEndpointAddress + " " + kSiteEndpointName + "\n"));
    // The made-up sites and exit nodes sit behind a link where nobody
    // answers, as unreachable peers do.
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"ip", "link", "add", "silent", "type", "veth", "peer", "name", "silent-far"},
          std::vector<std::string>{"ip", "link", "set", "silent-far", "up"},
          std::vector<std::string>{"ip", "link", "set", "silent", "up"},
          std::vector<std::string>{"ip", "addr", "add", "198.19.192.1/18", "dev", "silent"}}) {
      auto done = proc::Run(task::Context::Background(), proc::Command{words[0], {words.begin() + 1, words.end()}}, {});
      ASSERT_TRUE(done.status) << done.err;
    }
    dns_ = std::make_unique<hostile::LoopbackNameServer>(kSiteEndpointName, kSiteEndpointAddress);
    ASSERT_TRUE(dns_->ok());
    ASSERT_TRUE(world_->Login());
  }

  // `korvel up` while the server answers the registration with `connect`
  // (the sites let the engine's key in first).
  void Up(const json& connect) {
    auto up = world_->RunKorvelWhile({"up", "--netstack-dns", "127.0.0.1"}, [&] {
      auto key = hostile::RegisteredKey(*world_);
      ASSERT_TRUE(key) << key.error().What();
      for (size_t i = 0; i < 2; ++i) ASSERT_TRUE(world_->site(i).AllowClient(*key));
      ASSERT_TRUE(world_->control().Send(connect));
    });
    engine_ = hostile::EnginePid(*world_);
    ASSERT_TRUE(up.status) << up.out << up.err;
    ASSERT_NE(engine_, 0) << "no engine runs after up";
  }

  // The site as the server names it: its endpoint by name.
  json NamedSite() const {
    json site = world_->site(0).Config();
    site["endpoint"] = fmt::format("{}:51830", kSiteEndpointName);
    return site;
  }

  // A failed scenario shows the engine's last lines. The silent link goes:
  // the scenarios of this binary share its network namespace.
  void TearDown() override {
    (void)proc::Run(task::Context::Background(), proc::Command{"ip", {"link", "del", "silent"}}, {});
    if (!HasFailure() || engine_ == 0) return;
    auto log = hostile::EngineLog();
    if (!log) return;
    const size_t shown = std::min<size_t>(log->size(), 80);
    std::cout << "the engine's last " << shown << " log lines:\n";
    for (size_t i = log->size() - shown; i < log->size(); ++i) std::cout << "  " << (*log)[i].substr(0, 300) << "\n";
  }

  bool EngineAlive() const { return hostile::ReadFigures(engine_).has_value(); }

  // The newest websocket connection is open and the engine says it is connected.
  bool ChannelConnected() {
    auto connections = world_->control().Connections();
    if (!connections || connections->empty() || !connections->back()["closed"].is_null()) return false;
    auto status = world_->EngineStatus();
    return status && status->value("connected", false);
  }

  // Sends an update of the site whose new subnet must reach the kernel and
  // waits for its route: control messages are handled in order, so the
  // engine has then handled everything sent before. The wait lasts while the
  // engine works (a slow machine takes longer) and ends after a minute in
  // which it neither worked nor changed its routes.
  bool Drained() {
    Site& site = world_->site(0);
    const std::string barrier = fmt::format("10.77.{}.0/24", ++barriers_ % 250);
    const json update = {{"type", "client/wg/peer/update"},
                         {"data", {{"siteId", site.site_id()}, {"remoteSubnets", {site.subnet(), barrier}}}}};
    if (!world_->control().Send(update)) return false;
    auto routes = [&] {
      auto listed = world_->Ip({"route", "show", "dev", kInterface});
      return listed ? listed->dump() : std::string();
    };
    return hostile::WaitWhileWorking(
        engine_, [&] { return routes().find(barrier) != std::string::npos; },
        [&] { return static_cast<long>(std::hash<std::string>{}(routes())); }, 60s);
  }

  // A flood as a server sends it, in bursts well within what the channel
  // queues (1024 messages), each handled before the next goes.
  bool SendInBursts(const json& items) {
    constexpr size_t kBurst = 250;
    for (size_t at = 0; at < items.size(); at += kBurst) {
      json burst = json::array();
      for (size_t i = at; i < std::min(items.size(), at + kBurst); ++i) burst.push_back(items[i]);
      if (!world_->control().SendAll(burst) || !Drained()) return false;
    }
    return true;
  }

  size_t ConnectionCount() {
    auto connections = world_->control().Connections();
    return connections ? connections->size() : 0;
  }

  std::unique_ptr<hostile::LoopbackNameServer> dns_;
  pid_t engine_ = 0;
  int barriers_ = 0;
};

// The connect message of a hostile server: the site by name, an exit node
// whose server address is its own endpoint (with a /2 address), and the
// tunnel address with the prefix given.
json HostileConnect(World& world, const json& named_site, const std::string& tunnel_prefix) {
  Site& exit_node = world.site(1);
  json connect = world.ConnectMessage();
  connect["data"]["tunnelIP"] = std::string(kClientTunnelAddress) + tunnel_prefix;
  connect["data"]["sites"] = json::array({named_site});
  connect["data"]["exitNode"] = {{"connect", true},
                                 {"endpoint", exit_node.endpoint()},
                                 {"publicKey", exit_node.public_key()},
                                 {"serverIP", "198.18.2.2"},
                                 {"tunnelIP", "198.18.100.3/2"}};
  return connect;
}

// The exit node's connection has settled once its address is on the
// interface (an engine that refuses the exit node never puts it there).
void WaitForExitNode(World& world) {
  World::WaitUntil([&] {
    auto addresses = world.Ip({"addr", "show", "dev", kInterface});
    return addresses && addresses->dump().find("198.18.100.3") != std::string::npos;
  }, 5s);
}

const std::vector<std::string> kOwnDestinations = {kSiteEndpointAddress, "198.18.2.2", "127.0.0.1"};

// A tunnel address of /1: its subnet holds every site's endpoint.
TEST_F(HostileServerScenario, TunnelPrefixOfOneRoutesNoEndpointAndKeepsTheSite) {
  Site& site = world_->site(0);
  Up(HostileConnect(*world_, NamedSite(), "/1"));
  ASSERT_FALSE(HasFatalFailure());
  auto connected = world_->WaitForSiteConnected(site);
  EXPECT_TRUE(connected) << connected.error().What();
  WaitForExitNode(*world_);
  EXPECT_THAT(hostile::CapturingRoutes(*world_, kInterface, kOwnDestinations), IsEmpty());
  EXPECT_THAT(hostile::RoutedInto(*world_, kInterface, kOwnDestinations), IsEmpty());
  EXPECT_TRUE(hostile::Ping(site.lan_address())) << "the site no longer answers through the tunnel";
}

TEST_F(HostileServerScenario, LoopingRoutesFloodsAndMalformedMessagesLeaveTheTunnelWorking) {
  Site& site = world_->site(0);
  Up(HostileConnect(*world_, NamedSite(), "/24"));
  ASSERT_FALSE(HasFatalFailure());
  auto connected = world_->WaitForSiteConnected(site);
  ASSERT_TRUE(connected) << connected.error().What();
  WaitForExitNode(*world_);

  // An update whose new subnet holds the site's stored endpoint, which the
  // server gave as a name; a subnet beside it that may be routed shows that
  // the update has been handled.
  const std::string marker_subnet = "198.19.99.0/24";
  const json subnets = {site.subnet(), "198.18.1.0/25", marker_subnet};
  ASSERT_TRUE(world_->control().Send(
      {{"type", "client/wg/peer/update"}, {"data", {{"siteId", site.site_id()}, {"remoteSubnets", subnets}}}}));
  World::WaitUntil([&] {
    auto routes = world_->Ip({"route", "show", "dev", kInterface});
    return routes && routes->dump().find("198.19.99.0/24") != std::string::npos;
  }, 5s);

  const std::vector<std::string>& own = kOwnDestinations;
  EXPECT_THAT(hostile::CapturingRoutes(*world_, kInterface, own), IsEmpty());
  EXPECT_THAT(hostile::RoutedInto(*world_, kInterface, own), IsEmpty());
  EXPECT_TRUE(hostile::Ping(site.lan_address())) << "the site no longer answers through the tunnel";

  // The floods: hole-punch site adds with fresh sites and chains, then a
  // sync naming thousands of sites and peer adds that answer its first chains.
  const auto healthy = hostile::ReadFigures(engine_);
  ASSERT_TRUE(healthy);
  std::cout << "healthy engine: " << healthy->threads << " threads, " << healthy->fds << " descriptors, "
            << healthy->rss_kb / 1024 << " MB resident\n";
  const size_t connections_before = ConnectionCount();
  hostile::ThreadPeak peak(engine_);
  json site_now = NamedSite();
  site_now["remoteSubnets"] = json::array({site.subnet(), marker_subnet});
  const auto flood_start = std::chrono::steady_clock::now();
  // A connection lost on the way takes the rest of the flood with it.
  auto lap = [&](const char* what, bool done) {
    std::cout << what << (done ? " handled after " : " failed after ")
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - flood_start).count()
              << " ms, " << hostile::ReadFigures(engine_).value_or(hostile::Figures{}).threads << " threads" << std::endl;
    return done;
  };
  const bool sent =
      lap("hole-punch site adds", SendInBursts(hostile::HolePunchSiteAdds(kHolePunchAdds))) &&
      lap("sync", world_->control().Send(hostile::Sync({site_now}, kSyncedSites)) && Drained()) &&
      lap("peer adds", SendInBursts(hostile::MadeUpPeerAdds(kAnsweredSites)));
  EXPECT_TRUE(sent) << "the engine stopped handling the flood, or its control channel dropped";
  // The tests a new peer starts live up to 10 s: the peak is within them.
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(EngineAlive()) << "the engine died under the flood";
  const auto flooded = hostile::ReadFigures(engine_);
  ASSERT_TRUE(flooded);
  std::cout << "after the flood: " << flooded->threads << " threads (peak " << peak.peak() << "), " << flooded->fds
            << " descriptors, " << flooded->rss_kb / 1024 << " MB resident\n";
  EXPECT_LE(peak.peak(), kThreadBound) << "threads while the server flooded the engine";
  EXPECT_LE(flooded->threads, kThreadBound);
  EXPECT_EQ(ConnectionCount(), connections_before) << "the flood cost the control channel its connection";

  // A round of malformed messages on top, once the channel is up.
  EXPECT_TRUE(World::WaitUntil([&] { return ChannelConnected(); }, 30s)) << "the control channel stays down";
  EXPECT_TRUE(hostile::SendEach(world_->control(), hostile::MalformedRound()));
  ASSERT_TRUE(EngineAlive()) << "the engine died of a malformed message";

  std::vector<std::string> destinations = own;
  for (int n = 0; n < kAnsweredSites; ++n) destinations.push_back(hostile::MadeUpSiteHost(n));
  for (int n = 0; n < kHolePunchAdds; ++n) destinations.push_back(hostile::MadeUpExitNodeHost(n));
  EXPECT_TRUE(World::WaitUntil([&] { return ChannelConnected(); }, 30s)) << "the control channel stays down";
  EXPECT_THAT(hostile::CapturingRoutes(*world_, kInterface, destinations), IsEmpty());
  EXPECT_THAT(hostile::RoutedInto(*world_, kInterface, own), IsEmpty());
  EXPECT_TRUE(hostile::Ping(site.lan_address())) << "the site no longer answers through the tunnel";
  const auto last = hostile::ReadFigures(engine_);
  ASSERT_TRUE(last) << "the engine died";
  EXPECT_LE(last->threads, kThreadBound);
  EXPECT_LE(peak.peak(), kThreadBound);
}

// A sync naming 2 000 new sites sent just after 2 000 hole-punch site adds
// with fresh chains: neither source of peer requests starves the other, so
// every site of the sync is asked for within 15 s of the sync, with the
// threads bounded and the control connection kept.
TEST_F(HostileServerScenario, ASyncJustAfterAHolePunchFloodGetsAPeerRequestForEverySite) {
  constexpr int kNewSites = 2000;
  Site& site = world_->site(0);
  json connect = world_->ConnectMessage();
  connect["data"]["sites"] = json::array({site.Config()});
  Up(connect);
  ASSERT_FALSE(HasFatalFailure());
  auto connected = world_->WaitForSiteConnected(site);
  ASSERT_TRUE(connected) << connected.error().What();
  const size_t connections = ConnectionCount();
  hostile::ThreadPeak peak(engine_);

  // In bursts the channel queues; the sync follows the last one at once.
  const json adds = hostile::HolePunchSiteAdds(kHolePunchAdds);
  constexpr size_t kBurst = 500;
  for (size_t at = 0; at < adds.size(); at += kBurst) {
    const json burst(adds.begin() + static_cast<std::ptrdiff_t>(at),
                     adds.begin() + static_cast<std::ptrdiff_t>(std::min(adds.size(), at + kBurst)));
    ASSERT_TRUE(world_->control().SendAll(burst));
    if (at + kBurst < adds.size()) {
      ASSERT_TRUE(Drained()) << "the engine stopped handling the hole-punch adds";
    }
  }
  // The server's times are seconds on the monotonic clock, as steady_clock's.
  const auto monotonic = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  const double sync_sent = monotonic();
  ASSERT_TRUE(world_->control().Send(hostile::Sync({site.Config()}, kNewSites)));

  // When each site of the sync was first asked for, as the server saw it; the
  // looking itself may take its time on a slow machine.
  std::map<std::string, double> first_asked;
  for (int n = 0; n < kNewSites; ++n) first_asked[fmt::format("sync-{}", hostile::kFirstMadeUpSiteId + n)] = -1;
  size_t looked_at = 0;
  size_t unasked = first_asked.size();
  auto last_look = std::chrono::steady_clock::time_point{};
  auto look = [&] {
    // Each look fetches every message the server holds: once a second is enough.
    if (std::chrono::steady_clock::now() - last_look < 1s) return;
    last_look = std::chrono::steady_clock::now();
    auto messages = world_->control().Messages();
    if (!messages) return;
    for (; looked_at < messages->size(); ++looked_at) {
      const json& message = (*messages)[looked_at];
      if (message.value("type", "") != "client/wg/server/peer/add" || !message["data"]["chainId"].is_string()) continue;
      auto it = first_asked.find(message["data"]["chainId"].get<std::string>());
      if (it == first_asked.end() || it->second >= 0) continue;
      it->second = message["time"].get<double>();
      --unasked;
    }
  };
  hostile::WaitWhileWorking(engine_, [&] {
    look();
    return unasked == 0;
  }, [&] { return static_cast<long>(unasked); }, 60s);
  double last = 0;
  for (const auto& [chain, at] : first_asked) last = std::max(last, at);
  std::cout << "the sync's sites asked for within " << static_cast<long>((last - sync_sent) * 1000) << " ms (" << unasked
            << " not asked), threads peaked at " << peak.peak() << std::endl;
  EXPECT_EQ(unasked, 0u) << "sites of the sync never asked for";
  EXPECT_LE(last - sync_sent, 15.0) << "the last site of the sync was asked for this many seconds after it";
  ASSERT_TRUE(EngineAlive()) << "the engine died";
  EXPECT_LE(peak.peak(), kThreadBound);
  EXPECT_EQ(ConnectionCount(), connections) << "the flood cost the control channel its connection";
  EXPECT_TRUE(ChannelConnected());
}

TEST_F(HostileServerScenario, LowPowerSlowsThePathMonitorAndTheWakeUpRestoresIt) {
  Site& site = world_->site(0);
  json connect = world_->ConnectMessage();
  connect["data"]["sites"] = json::array({site.Config()});
  Up(connect);
  ASSERT_FALSE(HasFatalFailure());
  auto connected = world_->WaitForSiteConnected(site);
  ASSERT_TRUE(connected) << connected.error().What();
  const size_t connections = ConnectionCount();

  ASSERT_TRUE(hostile::EngineApi("POST", "/power-mode", R"({"mode":"low"})"));
  ASSERT_TRUE(world_->control().Wait("closed", 1, 10s)) << "low power keeps the control channel";
  auto log = hostile::EngineLog();
  ASSERT_TRUE(log) << log.error().What();
  EXPECT_TRUE(Logged(*log, "Set peer monitor interval to min: 10m0s, max: 10m0s"));
  EXPECT_TRUE(Logged(*log, "Set holepunch interval to min: 10m0s, max: 10m0s"));
  EXPECT_TRUE(Logged(*log, "Set monitoring intervals to 10 minutes for low power mode"));
  EXPECT_FALSE(Logged(*log, "Reset holepunch interval to defaults"));

  // The wake-up: after its debounce the channel comes back and the monitor
  // has its default intervals again.
  ASSERT_TRUE(hostile::EngineApi("POST", "/power-mode", R"({"mode":"normal"})"));
  ASSERT_TRUE(world_->control().Wait("connections", static_cast<int>(connections) + 1, 20s))
      << "the wake-up did not reconnect";
  EXPECT_TRUE(World::WaitUntil([&] {
    auto now = hostile::EngineLog();
    return now && Logged(*now, "Switched to normal power mode");
  }, 10s));
  log = hostile::EngineLog();
  ASSERT_TRUE(log) << log.error().What();
  EXPECT_TRUE(Logged(*log, "Reset holepunch interval to defaults: min="));
  EXPECT_TRUE(hostile::Ping(site.lan_address()));
}

}  // namespace
}  // namespace korvel::e2e
