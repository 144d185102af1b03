// The user's resolver on the home router, and a site publishing 10.0.0.0/8:
// `korvel up` against the organisation's server, whose site is a
// wireguard-go behind the obfuscation shim, its endpoint given by a name
// that only that resolver knows. The client's LAN 10.20.0.0/24 leads to the
// router (a namespace of its own); /etc/resolv.conf names the router's
// resolver, as a home network's DHCP would.
//
// With the resolver on the LAN (10.20.0.1), its connected route wins over the
// site's subnet: the subnet is routed, and DNS keeps going to the router.
// With the resolver off the LAN, behind the router as the default gateway
// (10.30.0.1), the subnet would capture it. In both, an nft counter on the
// tunnel interface shows that no DNS datagram goes into the tunnel.
#include <chrono>
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/json/json.h"
#include "tests/e2e/harness/scenario_test.h"
#include "tests/e2e/lan_resolver/home_resolver.h"

namespace korvel::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kSiteSubnet = "10.0.0.0/8";
constexpr const char* kSiteHost = "10.1.0.1";  // inside the subnet, on the site
constexpr const char* kRouter = "10.20.0.1";
constexpr const char* kOffLinkResolver = "10.30.0.1";
constexpr const char* kTunnelInterface = "korvel";
// The proxy address of the scenario's utility subnet.
constexpr const char* kProxy = "198.18.200.1";

struct Where {
  const char* name;
  const char* resolver;
  bool on_link;
  friend void PrintTo(const Where& where, std::ostream* out) { *out << where.name; }
};

class LanResolverScenario : public ScenarioTest, public ::testing::WithParamInterface<Where> {
 protected:
  void SetUp() override {
    ScenarioTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto nft = proc::LookPath("nft", proc::kTrustedSearchPath);
    if (!nft) GTEST_SKIP() << "needs nft";
    nft_ = *nft;
    // Made once the scenario's /run is in place, where its name goes.
    router_ = std::make_unique<testing::TestNamespace>();
    ASSERT_TRUE(router_->ok());
    ASSERT_TRUE(world_->Login());
  }
  // The scenarios of this binary share the client namespace. The LAN link
  // goes here, at once: with the router's namespace it would go only when
  // the kernel gets round to freeing that.
  void TearDown() override {
    if (nft_.empty()) return;
    (void)Must({nft_, "delete", "table", "inet", "dnswatch"});
    (void)Must({"ip", "link", "del", "lan0"});
  }

  static Status Must(std::vector<std::string> args) {
    auto done = proc::Run(task::Context::Background(), proc::Command{args[0], {args.begin() + 1, args.end()}},
                          {.combine_output = true});
    if (!done.status) return Fail(Wrapf(done.status.error(), "{}: {}", fmt::join(args, " "), done.out));
    return {};
  }

  // The LAN and its router, the resolver there, resolv.conf naming it, and
  // the counter of DNS going into the tunnel (the proxy's own address aside:
  // that is where the host's queries go).
  void PutResolverOnTheRouter(const Where& where) {
    ASSERT_EQ(router_->Exec(fmt::format("ip addr add {}/32 dev lo", kOffLinkResolver)).status, 0);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "eth0", "netns", router_->name()},
             {"ip", "addr", "add", "10.20.0.2/24", "dev", "lan0"},
             {"sysctl", "-qw", "net.ipv6.conf.lan0.disable_ipv6=1"},
             {"ip", "link", "set", "lan0", "up"},
             {"ip", "route", "add", "default", "via", kRouter, "dev", "lan0"}}) {
      ASSERT_TRUE(Must(args));
    }
    ASSERT_EQ(router_->Exec(fmt::format("ip addr add {}/24 dev eth0 && ip link set eth0 up", kRouter)).status, 0);
    const std::string site_address = world_->site().endpoint().substr(0, world_->site().endpoint().rfind(':'));
    resolver_ = std::make_unique<lan::HomeResolver>(
        *router_, where.resolver,
        std::map<std::string, std::string>{{"gw1.home.test", site_address},
                                           {"www.corp.test", "10.20.9.1"},
                                           {"printer.home.test", "10.20.9.2"}});
    ASSERT_TRUE(resolver_->ok());
    ASSERT_TRUE(
        WriteFile("/etc/resolv.conf", fmt::format("nameserver {}\noptions timeout:1 attempts:1\n", where.resolver)));
    ASSERT_TRUE(Must({nft_, fmt::format("add table inet dnswatch; "
                                        "add chain inet dnswatch out {{ type filter hook output priority 0; }}; "
                                        "add rule inet dnswatch out oifname \"{}\" ip daddr != {} udp dport 53 counter",
                                        kTunnelInterface, kProxy)}));
  }

  // `korvel up` while the server answers the registration with the site
  // named by the router's resolver and publishing the wide subnet.
  void Up() {
    Site& site = world_->site();
    ASSERT_TRUE(site.Must({"ip", "addr", "add", std::string(kSiteHost) + "/32", "dev", "lo"}));
    auto up = world_->RunKorvelWhile({"up", "--match-domains", "*.corp.test"}, [&] {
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
      const std::string endpoint = site.endpoint();
      config["endpoint"] = "gw1.home.test" + endpoint.substr(endpoint.rfind(':'));
      config["remoteSubnets"].push_back(kSiteSubnet);
      config["allowedIps"].push_back(kSiteSubnet);
      ASSERT_TRUE(world_->control().Send(connect));
    });
    ASSERT_TRUE(up.status) << up.out << up.err;
  }

  std::vector<std::string> TunnelRoutes() {
    std::vector<std::string> out;
    auto routes = world_->Ip({"route", "show", "dev", kTunnelInterface});
    EXPECT_TRUE(routes) << routes.error().What();
    if (routes) {
      for (const auto& route : *routes) out.push_back(route.value("dst", ""));
    }
    return out;
  }

  std::string RouteDevice(const std::string& destination) {
    auto route = world_->Ip({"route", "get", destination});
    if (!route || route->empty()) return "";
    return (*route)[0].value("dev", "");
  }

  // The host's question to the DNS proxy; the answer's records.
  static std::string Ask(const std::string& name) {
    auto drill = proc::Run(task::Context::Background(),
                           proc::Command{"drill", {"-Q", "@" + std::string(kProxy), name, "A"}},
                           {.combine_output = true, .timeout = 20s});
    return drill.status ? drill.out : "drill failed: " + drill.out;
  }

  // Datagrams to port 53 that went into the tunnel interface.
  int DNSIntoTheTunnel() {
    auto listed = proc::Run(task::Context::Background(), proc::Command{nft_, {"list", "table", "inet", "dnswatch"}});
    EXPECT_TRUE(listed.status) << listed.err;
    std::smatch match;
    if (!std::regex_search(listed.out, match, std::regex("counter packets (\\d+)"))) return -1;
    return std::stoi(match[1]);
  }

  std::string nft_;
  std::unique_ptr<testing::TestNamespace> router_;
  std::unique_ptr<lan::HomeResolver> resolver_;
};

TEST_P(LanResolverScenario, TheSitesSubnetLeavesTheResolverItsOwnPath) {
  const Where where = GetParam();
  PutResolverOnTheRouter(where);
  if (HasFatalFailure()) return;
  Up();
  if (HasFatalFailure()) return;
  // Connected through the endpoint the router's resolver named.
  auto connected = world_->WaitForSiteConnected(world_->site(), 60s);
  ASSERT_TRUE(connected) << connected.error().What();

  EXPECT_EQ(RouteDevice(where.resolver), "lan0");
  if (where.on_link) {
    EXPECT_THAT(TunnelRoutes(), ::testing::Contains(kSiteSubnet));
    EXPECT_EQ(RouteDevice(kSiteHost), kTunnelInterface);
    auto ping = proc::Run(task::Context::Background(),
                          proc::Command{"ping", {"-c", "3", "-i", "0.3", "-W", "3", kSiteHost}}, {});
    EXPECT_TRUE(ping.status) << ping.out << ping.err;
  }

  // Within the match domains without a local record (upstream), and outside
  // them (local servers): both are the router's resolver.
  const int before = resolver_->queries();
  EXPECT_NE(Ask("www.corp.test").find("10.20.9.1"), std::string::npos);
  EXPECT_NE(Ask("printer.home.test").find("10.20.9.2"), std::string::npos);
  EXPECT_GE(resolver_->queries(), before + 2);
  EXPECT_EQ(DNSIntoTheTunnel(), 0);

  auto down = world_->Korvel({"down"});
  EXPECT_TRUE(down.status) << down.out << down.err;
  EXPECT_TRUE(world_->WaitForEngineGone());
}

INSTANTIATE_TEST_SUITE_P(Resolvers, LanResolverScenario,
                         ::testing::Values(Where{"OnTheLan", kRouter, true},
                                           Where{"BehindTheDefaultGateway", kOffLinkResolver, false}),
                         [](const ::testing::TestParamInfo<Where>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvel::e2e
