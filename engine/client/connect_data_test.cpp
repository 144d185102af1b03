// The connect message's values before they reach WireGuard texts, routes and
// interface addresses.
#include "engine/client/connect_data.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/client/client_test_support.h"
#include "tests/fixtures/procinfo/cpu_time.h"

namespace korvel::engine::client {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kKey = "mHmAAq1ksbtYMiq6sF3WrYs9XA1AS3yQnVJdbqkUrUk=";

TEST(NormalizeEndpoint, Forms) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"198.18.0.2", "198.18.0.2:51820"},
      {"198.18.0.2:4000", "198.18.0.2:4000"},
      {" 198.18.0.2", nullptr},
      {"fd00::1", "[fd00::1]:51820"},
      {"[fd00::1]", "[fd00::1]:51820"},
      {"[fd00::1]:4000", "[fd00::1]:4000"},
      {"site.example.com", "site.example.com:51820"},
      {"site.example.com:7", "site.example.com:7"},
      {"198.18.0.2:0", nullptr},
      {"198.18.0.2:70000", nullptr},
      {"198.18.0.2:x", nullptr},
      {"bad host:1", nullptr},
      {"a:b:c", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto normalized = NormalizeEndpoint(c.in, 51820);
    if (c.out == nullptr) {
      EXPECT_FALSE(normalized) << *normalized;
    } else {
      ASSERT_TRUE(normalized) << normalized.error().What();
      EXPECT_EQ(*normalized, c.out);
    }
  }
}

TEST(IsRoutablePrefix, RefusesWhatMustNotEnterTheTunnel) {
  struct Case {
    const char* prefix;
    bool routable;
  } cases[] = {
      {"10.0.0.0/8", true},        {"198.19.5.0/24", true},    {"fd00::/64", true},
      {"127.0.0.0/8", false},      {"127.1.2.0/24", false},    {"224.0.0.0/4", false},
      {"239.1.1.1/32", false},     {"169.254.0.0/16", false},  {"fe80::/64", false},
      {"ff02::/16", false},        {"::1/128", false},         {"0.0.0.0/0", false},
      {"0.0.0.0/8", false},        {"::/0", false},            {"0.1.0.0/16", false},
      {"::/128", false},           {"::ffff:127.0.0.1/128", false},
      // Judged as the whole range, as 128.0.0.0/1 is: not by its first address.
      {"0.0.0.0/1", true},         {"0.0.0.0/7", true},        {"::/1", true},
      {"64.0.0.0/2", true},        {"126.0.0.0/7", true},      {"128.0.0.0/1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto prefix = netstack::Prefix::Parse(c.prefix);
    ASSERT_TRUE(prefix);
    EXPECT_EQ(IsRoutablePrefix(*prefix), c.routable);
  }
}

json::OrderedJson Message(json::OrderedJson sites) {
  return {{"tunnelIP", "198.19.100.2/24"}, {"utilitySubnet", "198.19.200.0/24"}, {"sites", std::move(sites)}};
}

json::OrderedJson Site(int id) {
  return {{"siteId", id},
          {"name", "site " + std::to_string(id)},
          {"endpoint", "198.18.0.2"},
          {"relayEndpoint", "198.18.0.3"},
          {"publicKey", kKey},
          {"serverIP", "198.19.5.1"},
          {"remoteSubnets", {"198.19.5.0/24"}},
          {"aliases", {{{"alias", "db.site.test"}, {"aliasAddress", "198.19.5.1"}}}}};
}

TEST(CheckConnectData, GoodMessageIsNormalised) {
  auto data = DecodeWgData(Message({Site(1)}));
  ASSERT_TRUE(data) << data.error().What();
  ASSERT_TRUE(CheckConnectData(*data));
  ASSERT_EQ(data->Sites.size(), 1u);
  EXPECT_EQ(data->Sites[0].endpoint, "198.18.0.2:51820");
  EXPECT_EQ(data->Sites[0].relay_endpoint, "198.18.0.3:21820");
  EXPECT_THAT(data->Sites[0].remote_subnets, ElementsAre("198.19.5.0/24"));
  EXPECT_EQ(BareTunnelIP(data->TunnelIP), "198.19.100.2");
}

// A site with a bad value goes; the others stay, and the log names the site
// and the field but never the refused text.
TEST(CheckConnectData, BadSiteValuesDropTheSite) {
  struct Case {
    const char* key;
    json::OrderedJson value;
    const char* field;
  } cases[] = {
      {"publicKey", "c2hvcnQ=", "invalid publicKey"},
      {"publicKey", "not base64!", "invalid publicKey"},
      {"endpoint", "198.18.0.2:99999", "invalid endpoint"},
      {"endpoint", "198.18.0.2\nallowed_ip=0.0.0.0/0", "control character in endpoint"},
      {"name", "a\x7f" "b", "control character in name"},
      {"serverIP", "not-an-ip", "invalid serverIP"},
      {"remoteSubnets", json::OrderedJson::array({"198.19.5.0"}), "invalid remoteSubnets"},
      {"remoteSubnets", json::OrderedJson::array({"198.19.5.0/24\rX"}), "control character in remoteSubnets"},
      {"aliases", json::OrderedJson::array({{{"alias", "db"}, {"aliasAddress", "nope"}}}), "invalid aliases.aliasAddress"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    LogCapture::Get().Clear();
    json::OrderedJson bad = Site(2);
    bad[c.key] = c.value;
    auto data = DecodeWgData(Message({Site(1), bad}));
    ASSERT_TRUE(data) << data.error().What();
    ASSERT_TRUE(CheckConnectData(*data));
    ASSERT_EQ(data->Sites.size(), 1u);
    EXPECT_EQ(data->Sites[0].site_id, 1);
    EXPECT_TRUE(LogCapture::Get().Contains(std::string("Dropping site 2 of the connect message: ") + c.field))
        << LogCapture::Get().All();
    EXPECT_FALSE(LogCapture::Get().Contains("allowed_ip=0.0.0.0/0"));
  }
}

TEST(CheckConnectData, MessageValuesThatFailTheBringUp) {
  struct Case {
    const char* key;
    const char* value;
    const char* error;
  } cases[] = {
      {"tunnelIP", "198.19.100.2/33", "invalid tunnelIP"},
      {"tunnelIP", "", "invalid tunnelIP"},
      {"tunnelIP", "198.19.100.2\n", "control character in tunnelIP"},
      {"utilitySubnet", "198.19.200.1", "invalid utilitySubnet"},
      {"utilitySubnet", "fd00::/64", "invalid utilitySubnet"},
      {"utilitySubnet", "127.0.0.0/24", "utilitySubnet may not be routed: loopback, multicast, link-local or unspecified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    json::OrderedJson message = Message({Site(1)});
    message[c.key] = c.value;
    auto data = DecodeWgData(message);
    ASSERT_TRUE(data);
    Status checked = CheckConnectData(*data);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().What(), c.error);
  }
}

// No route may carry the tunnel's own UDP datagrams back into the tunnel, nor
// the host's loopback, multicast or link-local traffic.
TEST(CheckConnectData, PrefixesHoldingEndpointsOrLocalTrafficAreNotRouted) {
  LogCapture::Get().Clear();  // captures from its first use on
  json::OrderedJson site = Site(1);
  site["remoteSubnets"] = {"198.19.5.0/24", "198.18.0.0/24", "127.0.0.0/8", "224.0.0.0/24", "169.254.1.0/24",
                           "198.18.9.0/24"};
  site["localEndpoints"] = {"198.18.9.9:51820"};
  json::OrderedJson exit_site = Site(2);
  exit_site["remoteSubnets"] = {"198.19.6.0/24", "198.19.7.0/24"};
  json::OrderedJson message = Message({site, exit_site});
  message["exitNode"] = {{"connect", true}, {"endpoint", "198.19.7.7"}, {"publicKey", kKey}};
  auto data = DecodeWgData(message);
  ASSERT_TRUE(data);
  ASSERT_TRUE(CheckConnectData(*data));
  ASSERT_EQ(data->Sites.size(), 2u);
  // The subnet a LAN endpoint lies in is the site's LAN, routed for every
  // user off it; the endpoint is judged where it is used.
  EXPECT_THAT(data->Sites[0].remote_subnets, ElementsAre("198.19.5.0/24", "198.18.9.0/24"));
  EXPECT_THAT(data->Sites[1].remote_subnets, ElementsAre("198.19.6.0/24"));
  EXPECT_TRUE(LogCapture::Get().Contains(
      "Not routing remote subnet 198.18.0.0/24 of site 1: it holds the tunnel endpoint 198.18.0.2"));
  EXPECT_TRUE(LogCapture::Get().Contains("Not routing remote subnet 198.19.7.0/24 of site 2: it holds the tunnel endpoint 198.19.7.7"));

  // A server address that is a tunnel endpoint would be routed whole: the site goes.
  json::OrderedJson looped = Site(3);
  looped["serverIP"] = "198.18.0.2";
  auto second = DecodeWgData(Message({looped}));
  ASSERT_TRUE(second);
  ASSERT_TRUE(CheckConnectData(*second));
  EXPECT_THAT(second->Sites, IsEmpty());
}

// A refusal names the endpoint listed first among those the prefix holds,
// whatever their order by address, in either family.
TEST(RouteRefusal, NamesTheFirstListedEndpointThePrefixHolds) {
  struct Case {
    const char* prefix;
    std::vector<const char*> endpoints;
    const char* refused;  // nullptr: routed
  } cases[] = {
      {"198.18.0.0/24", {}, nullptr},
      {"198.18.0.0/24", {"198.18.1.1", "198.17.255.255"}, nullptr},
      {"198.18.0.0/24", {"198.18.0.255"}, "198.18.0.255"},
      {"198.18.0.0/24", {"198.18.0.0"}, "198.18.0.0"},
      {"198.18.0.0/24", {"198.18.0.9", "198.18.0.2", "198.18.0.200"}, "198.18.0.9"},
      {"198.18.0.0/24", {"10.0.0.1", "198.18.0.200", "198.18.0.2", "198.18.0.200"}, "198.18.0.200"},
      {"198.18.0.7/32", {"198.18.0.6", "198.18.0.8", "198.18.0.7"}, "198.18.0.7"},
      {"198.18.0.9/16", {"198.19.0.1", "198.18.255.1"}, "198.18.255.1"},  // host bits set
      {"128.0.0.0/1", {"10.0.0.1", "255.255.255.255", "128.0.0.0"}, "255.255.255.255"},
      {"10.0.0.0/8", {"fd00::a00:1"}, nullptr},  // another family
      {"10.0.0.0/8", {"fd00::a00:1", "::ffff:10.0.0.1"}, "10.0.0.1"},  // a mapped endpoint is its IPv4 address
      {"fd00::/64", {"10.0.0.1", "fd00::1:0:0:0:1", "fd00::9", "fd00::1"}, "fd00::9"},
      {"fd00::/64", {"fd00:0:0:1::"}, nullptr},
      // The mapped range is IPv4's whole space: the default route.
      {"::ffff:0.0.0.0/96", {"10.0.0.1", "::ffff:10.0.0.1"}, "loopback, multicast, link-local or unspecified"},
      {"::ffff:10.0.0.0/104", {"192.0.2.1", "::ffff:10.0.0.1"}, "10.0.0.1"},
      {"127.0.0.0/8", {}, "loopback, multicast, link-local or unspecified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    std::vector<netstack::Address> endpoints;
    for (const char* text : c.endpoints) endpoints.push_back(*netstack::Address::Parse(text));
    auto prefix = netstack::Prefix::Parse(c.prefix);
    ASSERT_TRUE(prefix);
    std::optional<std::string> refused = RouteRefusal(*prefix, endpoints);
    if (!c.refused) {
      EXPECT_EQ(refused, std::nullopt);
    } else if (std::string_view(c.refused).starts_with("loopback")) {
      EXPECT_EQ(refused, c.refused);
    } else {
      EXPECT_EQ(refused, std::string("it holds the tunnel endpoint ") + c.refused);
    }
  }
}

// Every site's routes are judged against every site's endpoints: an
// organisation of 20 000 sites must not cost the connect a pass over all
// endpoints per route, which took minutes here. The cost is the CPU time of
// the check, for all the sites and for a quarter of them: a pass per route
// makes four times the sites cost sixteen times as much, where the work
// itself grows four times.
TEST(CheckConnectData, TwentyThousandSitesAreCheckedInBoundedTime) {
  constexpr int kSites = 20000;
  const auto decoded = [](int count) {
    json::OrderedJson sites = json::OrderedJson::array();
    for (int n = 0; n < count; ++n) {
      json::OrderedJson site = Site(n + 1);
      const std::string host = fmt::format("{}.{}", n / 256, n % 256);
      site["endpoint"] = "100.64." + host;
      site["relayEndpoint"] = "100.65." + host;
      site["serverIP"] = "10.1." + host;
      site["remoteSubnets"] = {"10.2." + host + "/32", "10.3." + host + "/32"};
      site.erase("aliases");
      sites.push_back(std::move(site));
    }
    // One site routes another's endpoint: it is still found among them all.
    sites[count - 1]["remoteSubnets"].push_back("100.64.0.0/24");
    return DecodeWgData(Message(std::move(sites)));
  };
  // The least of a few checks, each of its own copy: one alone may take a
  // page fault or a preemption.
  const auto check = [](const WgData& given, WgData& checked) {
    std::chrono::nanoseconds least = std::chrono::nanoseconds::max();
    for (int n = 0; n < 3; ++n) {
      checked = given;
      Status status;
      least = std::min(least, korvel::testing::ThreadCpuTimeOf([&] { status = CheckConnectData(checked); }));
      EXPECT_TRUE(status);
    }
    return least;
  };
  const auto quarter = decoded(kSites / 4);
  const auto all = decoded(kSites);
  ASSERT_TRUE(quarter && all);
  WgData data;
  LogCapture::Get().Clear();
  const auto quarter_took = check(*quarter, data);
  LogCapture::Get().Clear();
  const auto took = check(*all, data);
  ASSERT_EQ(data.Sites.size(), static_cast<size_t>(kSites));
  EXPECT_THAT(data.Sites.back().remote_subnets, ElementsAre(fmt::format("10.2.{}.{}/32", (kSites - 1) / 256, (kSites - 1) % 256),
                                                            fmt::format("10.3.{}.{}/32", (kSites - 1) / 256, (kSites - 1) % 256)));
  EXPECT_TRUE(LogCapture::Get().Contains(
      fmt::format("Not routing remote subnet 100.64.0.0/24 of site {}: it holds the tunnel endpoint 100.64.0.0", kSites)));
  // Here 4.3 to 4.9; a pass over the endpoints per route makes it about 16.
  const auto ms = [](std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  EXPECT_LT(korvel::testing::Growth(took, quarter_took), 8)
      << ms(quarter_took) << " ms of CPU for " << kSites / 4 << " sites, " << ms(took) << " ms for " << kSites;
}

// The tunnel address's subnet is routed like a remote subnet: one that holds
// a tunnel endpoint leaves the address alone.
TEST(CheckConnectData, ATunnelSubnetHoldingAnEndpointKeepsTheAddressAlone) {
  struct Case {
    const char* tunnel_ip;
    const char* checked;
  };
  for (const Case& c : std::vector<Case>{{"198.19.100.2/24", "198.19.100.2/24"},
                                         {"198.19.100.2", "198.19.100.2"},
                                         {"10.0.0.2/8", "10.0.0.2/8"},
                                         {"200.0.0.2/1", "200.0.0.2/32"},  // 128.0.0.0/1 holds 198.18.0.2
                                         {"198.18.0.9/16", "198.18.0.9/32"},
                                         {"198.18.0.3/31", "198.18.0.3/32"}}) {  // the relay's
    json::OrderedJson message = Message({Site(1)});
    message["tunnelIP"] = c.tunnel_ip;
    auto data = DecodeWgData(message);
    ASSERT_TRUE(data);
    ASSERT_TRUE(CheckConnectData(*data)) << c.tunnel_ip;
    EXPECT_EQ(data->TunnelIP, c.checked);
  }
}

// The exit node's server address is routed into the tunnel as a host route.
TEST(CheckExitNodeConfig, AServerAddressHoldingTheEndpointIsRefused) {
  struct Case {
    const char* endpoint;
    const char* server_ip;
    bool valid;
  };
  for (const Case& c : std::vector<Case>{{"198.19.7.7", "198.19.9.1", true},
                                         {"198.19.7.7", "198.19.7.7", false},
                                         {"198.19.7.7:21820", "198.19.7.0/24", false},
                                         {"[2001:db8::7]:21820", "2001:db8::7", false},
                                         {"2001:db8::7", "2001:db8::/64", false},
                                         {"2001:db8::7", "2001:db8:1::1", true},
                                         // The kernel sends to a mapped address as the IPv4 one.
                                         {"[::ffff:198.19.7.7]", "198.19.7.7", false},
                                         {"[::ffff:198.19.7.7]:21820", "198.19.7.0/24", false},
                                         {"198.19.7.7", "::ffff:198.19.7.7", false},
                                         {"::ffff:198.19.7.7", "::ffff:198.19.7.0/120", false},
                                         {"exit.example.test", "198.19.7.7", true}}) {
    ExitNodeConfig node{.Connect = true, .Endpoint = c.endpoint, .PublicKey = kKey, .ServerIP = c.server_ip,
                        .TunnelIP = "198.19.110.2"};
    Status checked = CheckExitNodeConfig(node);
    EXPECT_EQ(checked.has_value(), c.valid) << c.endpoint << " " << c.server_ip;
    if (!c.valid && !checked) {
      EXPECT_EQ(checked.error().What(), "exitNode.serverIP holds the exit node's endpoint");
    }
  }
}

TEST(ExitNodeServerRoute, IsTheHostRouteOfEitherFamily) {
  for (auto [server_ip, route] : std::vector<std::pair<const char*, const char*>>{{"198.19.9.1", "198.19.9.1/32"},
                                                                                 {"198.19.9.1/24", "198.19.9.1/32"},
                                                                                 {"fd00:9::1", "fd00:9::1/128"},
                                                                                 {"fd00:9::1/64", "fd00:9::1/128"}}) {
    EXPECT_EQ(ExitNodeServerRoute(ExitNodeConfig{.ServerIP = server_ip}), route) << server_ip;
  }
}

TEST(CheckConnectData, WrongShapesAreDecodeErrors) {
  EXPECT_FALSE(DecodeWgData(json::OrderedJson::parse(R"({"sites": {"siteId": 1}})")));
  EXPECT_FALSE(DecodeWgData(json::OrderedJson::parse(R"({"tunnelIP": 5})")));
  EXPECT_FALSE(DecodeWgData(json::OrderedJson::parse(R"({"exitNode": {"relayPort": 70000}})")));
  auto unknown = DecodeWgData(json::OrderedJson::parse(R"({"tunnelIP": "198.19.100.2", "other": [1]})"));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->TunnelIP, "198.19.100.2");
}

}  // namespace
}  // namespace korvel::engine::client
