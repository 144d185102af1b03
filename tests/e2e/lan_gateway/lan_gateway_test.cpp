// The usual layout of a site: its gateway sits on the LAN it publishes
// (LAN endpoint 192.168.1.5:51830 inside the remote subnet 192.168.1.0/24).
// `korvel up` against the organisation's server, whose site is a
// wireguard-go behind the obfuscation shim, with a second shim on the LAN
// address. A user off that LAN gets the subnet routed and reaches the
// gateway's LAN address through the tunnel; a user on it (a veth pair into
// the site, --prefer-local-routes) keeps the subnet routed at metric 9999,
// which its connected route wins over, and switches to the LAN path. In
// neither case does a datagram of the engine go through the tunnel to the
// LAN endpoint: a counter in the site watches the site's WireGuard interface.
#include <chrono>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "lib/json/json.h"
#include "tests/e2e/harness/scenario_test.h"
#include "tests/fixtures/obfs_shim/obfs_shim.h"

namespace korvel::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kLan = "192.168.1.0/24";
constexpr const char* kGatewayLanAddress = "192.168.1.5";
constexpr const char* kClientLanAddress = "192.168.1.2";
constexpr const char* kTunnelInterface = "korvel";

class LanGatewayScenario : public ScenarioTest {
 protected:
  void SetUp() override {
    ScenarioTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The site's commands run with an empty environment: nft by its path.
    auto nft = proc::LookPath("nft", proc::kTrustedSearchPath);
    if (!nft) GTEST_SKIP() << "needs nft";
    nft_ = *nft;
    ASSERT_TRUE(world_->Login());
  }

  std::string LanEndpoint() const { return std::string(kGatewayLanAddress) + ":51830"; }

  // The gateway's LAN address, on its loopback (the user is elsewhere) or on
  // a veth pair whose other end is the client's LAN interface.
  void PutGatewayOnTheLan(bool client_on_lan) {
    Site& site = world_->site();
    if (client_on_lan) {
      const std::string site_pid = site.Enter().at(2);
      for (const auto& args : std::vector<std::vector<std::string>>{
               {"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan1", "netns", site_pid},
               {"ip", "addr", "add", std::string(kClientLanAddress) + "/24", "dev", "lan0"},
               {"ip", "link", "set", "lan0", "up"}}) {
        auto done = proc::Run(task::Context::Background(), proc::Command{args[0], {args.begin() + 1, args.end()}},
                              {.combine_output = true});
        ASSERT_TRUE(done.status) << done.out;
      }
      ASSERT_TRUE(site.Must({"ip", "addr", "add", std::string(kGatewayLanAddress) + "/24", "dev", "lan1"}));
      ASSERT_TRUE(site.Must({"ip", "link", "set", "lan1", "up"}));
    } else {
      ASSERT_TRUE(site.Must({"ip", "addr", "add", std::string(kGatewayLanAddress) + "/24", "dev", "lo"}));
    }
    std::string key = ReadFile("/etc/korvel/obfuscation.key");
    while (!key.empty() && key.back() == '\n') key.pop_back();
    auto shim = testing::ObfsShim::Start({.listen = LanEndpoint(),
                                          .forward = "127.0.0.1:51820",
                                          .peer_bind = "127.0.0.1:51842",
                                          .key_hex = key,
                                          .run_under = site.Enter()});
    ASSERT_TRUE(shim) << shim.error().What();
    lan_shim_ = std::move(*shim);
    // What reaches the LAN endpoint from inside the tunnel: the engine's own
    // datagrams, looped.
    ASSERT_TRUE(site.Must({nft_, fmt::format("add table inet watch; "
                                             "add chain inet watch input {{ type filter hook input priority 0; }}; "
                                             "add rule inet watch input iifname \"{}\" ip daddr {} udp dport 51830 "
                                             "counter",
                                             site.interface(), kGatewayLanAddress)}));
  }

  // `korvel up` while the server answers the registration with the site
  // publishing its LAN and naming its LAN endpoint.
  void Up(std::vector<std::string> flags) {
    Site& site = world_->site();
    std::vector<std::string> args = {"up"};
    args.insert(args.end(), flags.begin(), flags.end());
    auto up = world_->RunKorvelWhile(args, [&] {
      auto seen = world_->control().Wait("messages", 1, 30s, "client/wg/register");
      ASSERT_TRUE(seen) << seen.error().What();
      auto messages = world_->control().Messages();
      ASSERT_TRUE(messages);
      std::string key;
      for (const auto& message : *messages) {
        if (message.value("type", "") == "client/wg/register") key = message["data"].value("publicKey", "");
      }
      ASSERT_TRUE(site.AllowClient(key));
      json connect = world_->ConnectMessage();
      json& config = connect["data"]["sites"][0];
      config["localEndpoints"] = {LanEndpoint()};
      config["remoteSubnets"].push_back(kLan);
      config["allowedIps"].push_back(kLan);
      ASSERT_TRUE(world_->control().Send(connect));
    });
    ASSERT_TRUE(up.status) << up.out << up.err;
  }

  // The destinations the tunnel interface routes, with their metrics.
  std::map<std::string, int> TunnelRoutes() {
    std::map<std::string, int> out;
    auto routes = world_->Ip({"route", "show", "dev", kTunnelInterface});
    EXPECT_TRUE(routes) << routes.error().What();
    if (routes) {
      for (const auto& route : *routes) out[route.value("dst", "")] = route.value("metric", 0);
    }
    return out;
  }

  std::string RouteDevice(const std::string& destination) {
    auto route = world_->Ip({"route", "get", destination});
    if (!route || route->empty()) return "";
    return (*route)[0].value("dev", "");
  }

  // Datagrams the site's WireGuard interface delivered to the LAN endpoint.
  int LoopedDatagrams() {
    auto listed = world_->site().Must({nft_, "list", "table", "inet", "watch"});
    EXPECT_TRUE(listed) << listed.error().What();
    std::smatch match;
    const std::string text = listed ? *listed : "";
    if (!std::regex_search(text, match, std::regex("counter packets (\\d+)"))) return -1;
    return std::stoi(match[1]);
  }

  json Peer(const json& status) {
    const std::string id = std::to_string(world_->site().site_id());
    return status.contains("peers") && status["peers"].contains(id) ? status["peers"][id] : json();
  }

  std::string nft_;
  std::unique_ptr<testing::ObfsShim> lan_shim_;
};

TEST_F(LanGatewayScenario, AUserOffTheLanGetsItRoutedAndNeverSendsToTheLanEndpoint) {
  PutGatewayOnTheLan(false);
  if (HasFatalFailure()) return;
  Up({});
  if (HasFatalFailure()) return;
  auto connected = world_->WaitForSiteConnected(world_->site(), 60s);
  ASSERT_TRUE(connected) << connected.error().What();
  EXPECT_TRUE(TunnelRoutes().contains(kLan));
  EXPECT_EQ(RouteDevice(kGatewayLanAddress), kTunnelInterface);
  auto ping = proc::Run(task::Context::Background(),
                        proc::Command{"ping", {"-c", "3", "-i", "0.3", "-W", "3", kGatewayLanAddress}}, {});
  EXPECT_TRUE(ping.status) << ping.out << ping.err;

  // The rapid test (its 10 s) and path checks every few seconds have had
  // their turns at the LAN endpoint; none may go through the tunnel.
  std::this_thread::sleep_for(15s);
  EXPECT_EQ(LoopedDatagrams(), 0);
  auto status = world_->EngineStatus();
  ASSERT_TRUE(status);
  EXPECT_FALSE(Peer(*status).value("isLocal", true)) << status->dump();
  auto counters = lan_shim_->Stop();
  ASSERT_TRUE(counters) << counters.error().What();
  EXPECT_EQ((*counters)["magic_answered"], 0);
  EXPECT_EQ((*counters)["obfuscated_in"], 0);

  auto down = world_->Korvel({"down"});
  EXPECT_TRUE(down.status) << down.out << down.err;
  EXPECT_TRUE(world_->WaitForEngineGone());
}

TEST_F(LanGatewayScenario, AUserOnTheLanKeepsItRoutedAndSwitchesToTheLanPath) {
  PutGatewayOnTheLan(true);
  if (HasFatalFailure()) return;
  Up({"--prefer-local-routes"});
  if (HasFatalFailure()) return;
  auto local = world_->WaitForStatus(
      [&](const json& status) {
        const json peer = Peer(status);
        return peer.value("connected", false) && peer.value("isLocal", false);
      },
      60s);
  ASSERT_TRUE(local) << local.error().What();
  EXPECT_EQ(Peer(*local).value("endpoint", ""), LanEndpoint());
  const std::map<std::string, int> routes = TunnelRoutes();
  ASSERT_TRUE(routes.contains(kLan));
  EXPECT_EQ(routes.at(kLan), 9999);
  EXPECT_EQ(RouteDevice(kGatewayLanAddress), "lan0");

  // Traffic into the site goes over the LAN path.
  auto ping = proc::Run(task::Context::Background(),
                        proc::Command{"ping", {"-c", "3", "-i", "0.3", "-W", "3", world_->site().lan_address()}}, {});
  EXPECT_TRUE(ping.status) << ping.out << ping.err;
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(LoopedDatagrams(), 0);
  auto counters = lan_shim_->Stop();
  ASSERT_TRUE(counters) << counters.error().What();
  EXPECT_GT((*counters)["magic_answered"], 0);
  EXPECT_GT((*counters)["obfuscated_in"], 0);

  auto down = world_->Korvel({"down"});
  EXPECT_TRUE(down.status) << down.out << down.err;
  EXPECT_TRUE(world_->WaitForEngineGone());
}

}  // namespace
}  // namespace korvel::e2e
