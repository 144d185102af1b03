/*
 * Runs the interface calls against a real kernel and compares both sides: what "ip -j" reports for
 * the link and what GetSettings returns. The fixture gives each test a fresh network namespace
 * with its own TUN link; the settings and the route preference belong to the process and outlive
 * it, so they are reset before and after. Calls under test go through InNamespace, because netlink
 * acts on the namespace of the calling thread, while ns_->Exec runs shell commands. Tests that add
 * routes configure a primary address first, since that sets the link up and the kernel takes no
 * route over a link that is down.
 */
#include "engine/internal/network/interface.h"

#include <bit>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/json/json.h"
#include "tests/fixtures/netns/netns.h"
#include "engine/internal/network/route_guard.h"
#include "engine/internal/network/settings.h"
#include "lib/netstack/address.h"

namespace korvel::engine::internal::network {
namespace {

using korvel::testing::TestNamespace;
using Json = nlohmann::json;

// A persistent TUN interface "ktun0" in a namespace of its own; every kernel step
// of a test runs on a thread inside that namespace.
class InterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping leaves ns_ null. The test body does not run then, but TearDown still does, so it
    // must not use ns_.
    if (auto reason = korvel::testing::NamespaceTestsUnavailable()) GTEST_SKIP() << *reason;
    ns_ = std::make_unique<TestNamespace>();
    ASSERT_TRUE(ns_->ok());
    ASSERT_EQ(ns_->Exec("ip tuntap add mode tun name ktun0").status, 0);
    ClearNetworkSettings();
    SetPreferLocalRoutes(false);
  }
  void TearDown() override {
    ClearNetworkSettings();
    SetPreferLocalRoutes(false);
  }

  template <class F>
  auto InNamespace(F&& fn) {
    return ns_->Run(std::forward<F>(fn));
  }
  Json IpJson(const std::string& args) {
    auto r = ns_->Exec("ip -j " + args);
    // EXPECT and not ASSERT, since the fatal form needs a function that returns void.
    EXPECT_EQ(r.status, 0) << r.output;
    // No output at all is read as an empty list, because an empty text is not valid JSON and would
    // make the parser throw.
    return Json::parse(r.output.empty() ? "[]" : r.output);
  }
  // "address/prefixlen" of every IPv4 address on ktun0.
  std::vector<std::string> KernelAddresses() {
    std::vector<std::string> out;
    for (const auto& link : IpJson("addr show dev ktun0")) {
      for (const auto& a : link["addr_info"]) {
        // Leaves out IPv6, such as a link-local address the kernel may add by itself once the link
        // is up.
        if (a["family"] == "inet") {
          out.push_back(a["local"].get<std::string>() + "/" + std::to_string(a["prefixlen"].get<int>()));
        }
      }
    }
    return out;
  }
  // The routes of the main table through ktun0 that are not the kernel's own.
  Json KernelRoutes() {
    Json out = Json::array();
    for (const auto& r : IpJson("route show table main dev ktun0")) {
      // A route without a protocol field counts as not the kernel's, so it shows up in the result
      // instead of vanishing.
      if (r.value("protocol", "") != "kernel") out.push_back(r);
    }
    return out;
  }

  // The destinations of every route through ktun0, the kernel's own too.
  std::vector<std::string> AllRouteDestinations() {
    std::vector<std::string> out;
    // Unfiltered on purpose: a subnet route the kernel adds along with an address carries the
    // protocol "kernel", and KernelRoutes would hide it.
    for (const auto& r : IpJson("route show table main dev ktun0")) out.push_back(r["dst"].get<std::string>());
    // Sorted so that comparisons do not depend on the order in which ip lists the routes.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::unique_ptr<TestNamespace> ns_;
};

TEST_F(InterfaceTest, ConfigureInterfaceAddsTheAddressAndSetsTheLinkUp) {
  ASSERT_TRUE(InNamespace([] { return ConfigureInterface("ktun0", "198.18.0.5/24", 1420); }));
  EXPECT_EQ(KernelAddresses(), std::vector<std::string>{"198.18.0.5/24"});
  auto flags = IpJson("link show dev ktun0")[0]["flags"];
  EXPECT_NE(std::find(flags.begin(), flags.end(), "UP"), flags.end()) << flags;
  auto s = GetSettings();
  EXPECT_EQ(s.IPv4Addresses, std::vector<std::string>{"198.18.0.5"});
  EXPECT_EQ(s.IPv4SubnetMasks, std::vector<std::string>{"255.255.255.0"});
  EXPECT_EQ(s.MTU, 1420);

  // A second time the kernel refuses with its exists error and the record stays.
  ClearNetworkSettings();
  auto again = InNamespace([] { return ConfigureInterface("ktun0", "198.18.0.5/24", 1280); });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().What(), "failed to add IP address: file exists");
  // The settings were emptied before the second call, so an empty object shows that the refused
  // address left neither itself nor the MTU of 1280 behind.
  EXPECT_EQ(api::ToJSON(GetSettings()).dump(), "{}");

  // The link lookup fails before anything is added, so its error comes back and the record stays
  // empty.
  auto missing = InNamespace([] { return ConfigureInterface("nope0", "198.18.0.6", 1420); });
  EXPECT_EQ(missing.error().What(), "failed to get interface nope0: no such device");
  EXPECT_EQ(api::ToJSON(GetSettings()).dump(), "{}");
}

TEST_F(InterfaceTest, SecondaryAddressesFollowThePrimary) {
  auto early = InNamespace([] { return AddSecondaryAddress("ktun0", "198.18.7.7/32"); });
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().What(),
            "cannot add secondary IPv4 address 198.18.7.7: no primary address configured yet");
  // Nothing on the link shows that the check for a primary address runs before the kernel step.
  EXPECT_TRUE(KernelAddresses().empty());

  // Without a prefix length the address becomes a /32, which is how the kernel lists it below.
  ASSERT_TRUE(InNamespace([] { return ConfigureInterface("ktun0", "198.18.0.5", 1420); }));
  ASSERT_TRUE(InNamespace([] { return AddSecondaryAddress("ktun0", "198.18.7.7/32"); }));
  EXPECT_EQ(KernelAddresses(), (std::vector<std::string>{"198.18.0.5/32", "198.18.7.7/32"}));
  EXPECT_EQ(GetSettings().IPv4Addresses, (std::vector<std::string>{"198.18.0.5", "198.18.7.7"}));

  ASSERT_TRUE(InNamespace([] { return RemoveSecondaryAddress("ktun0", "198.18.7.7/32"); }));
  EXPECT_EQ(KernelAddresses(), std::vector<std::string>{"198.18.0.5/32"});
  EXPECT_EQ(GetSettings().IPv4Addresses, std::vector<std::string>{"198.18.0.5"});
  // The record has already lost the address, yet the call goes on to the kernel and returns the
  // kernel's error.
  auto gone = InNamespace([] { return RemoveSecondaryAddress("ktun0", "198.18.7.7/32"); });
  EXPECT_EQ(gone.error().What(), "failed to remove IP address: cannot assign requested address");
}

TEST_F(InterfaceTest, RoutesReachTheKernelAndTheRecordTogether) {
  ASSERT_TRUE(InNamespace([] { return ConfigureInterface("ktun0", "198.18.0.5/32", 1420); }));
  // The padded entry is trimmed, the empty one skipped and "bogus" only logged, so two routes are
  // added and the call still succeeds.
  ASSERT_TRUE(InNamespace([] {
    return AddRoutesWithSource({" 198.19.0.0/16 ", "", "bogus", "198.18.64.0/18"}, "ktun0", "198.18.0.5");
  }));
  ASSERT_TRUE(InNamespace([] { return AddRouteForServerIPWithSource("198.18.1.1/32", "ktun0", "198.18.0.5"); }));
  auto routes = KernelRoutes();
  std::vector<std::string> dsts;
  for (const auto& r : routes) {
    dsts.push_back(r["dst"].get<std::string>());
    // With the preference off the route carries no metric, and ip then prints no such field.
    EXPECT_FALSE(r.contains("metric")) << r;
  }
  // A host route is listed without its "/32", hence the bare 198.18.1.1.
  EXPECT_THAT(dsts, ::testing::UnorderedElementsAre("198.19.0.0/16", "198.18.64.0/18", "198.18.1.1"));
  // The first two have an empty gateway although a source was passed, as AddRoutesWithSource does
  // not use it; the server route keeps its source. The /18 mask has two bits in the third byte,
  // which is 192.
  EXPECT_EQ(GetSettings().IPv4IncludedRoutes,
            (std::vector<IPv4Route>{{"198.19.0.0", "255.255.0.0", "", false},
                                    {"198.18.64.0", "255.255.192.0", "", false},
                                    {"198.18.1.1", "255.255.255.255", "198.18.0.5", false}}));

  // A route the kernel refuses is not recorded.
  auto twice = InNamespace([] { return AddRouteForServerIPWithSource("198.18.1.1/32", "ktun0", "x"); });
  EXPECT_EQ(twice.error().What(), "failed to add route: file exists");
  EXPECT_EQ(GetSettings().IPv4IncludedRoutes.size(), 3u);

  ASSERT_TRUE(InNamespace([] { return RemoveRoutes({"198.19.0.0/16", "198.18.64.0/18"}, "ktun0"); }));
  ASSERT_TRUE(InNamespace([] { return RemoveRouteForServerIPWithSource("198.18.1.1/32", "ktun0", "198.18.0.5"); }));
  EXPECT_TRUE(KernelRoutes().empty()) << KernelRoutes();
  EXPECT_TRUE(GetSettings().IPv4IncludedRoutes.empty());
}

TEST_F(InterfaceTest, PreferLocalRoutesAddsAndDeletesWithMetric9999) {
  ASSERT_TRUE(InNamespace([] { return ConfigureInterface("ktun0", "198.18.0.5/32", 1420); }));
  SetPreferLocalRoutes(true);
  ASSERT_TRUE(InNamespace([] { return AddRoutesWithSource({"198.19.0.0/16"}, "ktun0", ""); }));
  auto routes = KernelRoutes();
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0]["metric"], 9999);
  // The same destination at the default metric, which a delete at 9999 must spare.
  ASSERT_EQ(ns_->Exec("ip route add 198.19.0.0/16 dev ktun0").status, 0);
  // The preference is still on, so the delete asks for metric 9999 again.
  ASSERT_TRUE(InNamespace([] { return LinuxRemoveRoute("198.19.0.0/16", "ktun0"); }));
  routes = KernelRoutes();
  ASSERT_EQ(routes.size(), 1u);
  // One route is left and it has no metric, so it is the one added by hand.
  EXPECT_FALSE(routes[0].contains("metric")) << routes;
}

// The subnet of a tunnel address is a route like any other: the kernel adds
// none of its own, and one that holds an address the engine sends to is
// refused while the address stays.
TEST_F(InterfaceTest, TheSubnetOfAnAddressPassesTheRouteChecks) {
  // The endpoints are claimed before any address goes on, because the guard can only hold a subnet
  // against claims it already knows.
  ASSERT_TRUE(UseEndpoints(SiteEndpointOwner(7, "endpoint"), {*netstack::Address::Parse("198.51.100.7")}));
  ASSERT_TRUE(UseEndpoints("exit node endpoint", {*netstack::Address::Parse("100.64.0.9")}));

  ASSERT_TRUE(InNamespace([] { return ConfigureInterface("ktun0", "200.0.0.2/1", 1420); }));
  EXPECT_EQ(KernelAddresses(), std::vector<std::string>{"200.0.0.2/1"});
  EXPECT_TRUE(AllRouteDestinations().empty()) << IpJson("route show table main dev ktun0");

  // An exit node's address: its "/2" holds the exit node's endpoint.
  ASSERT_TRUE(InNamespace([] { return AddSecondaryAddress("ktun0", "100.64.0.2/2"); }));
  EXPECT_TRUE(AllRouteDestinations().empty()) << IpJson("route show table main dev ktun0");

  // A subnet that holds none is routed, and goes with its address.
  ASSERT_TRUE(InNamespace([] { return AddSecondaryAddress("ktun0", "198.18.9.1/24"); }));
  EXPECT_EQ(AllRouteDestinations(), std::vector<std::string>{"198.18.9.0/24"});
  ASSERT_TRUE(InNamespace([] { return RemoveSecondaryAddress("ktun0", "198.18.9.1/24"); }));
  EXPECT_TRUE(AllRouteDestinations().empty()) << IpJson("route show table main dev ktun0");
  // This subnet's route never reached the kernel; the guard remembers the refusal, the route
  // delete is left out, and the address is removed as usual.
  ASSERT_TRUE(InNamespace([] { return RemoveSecondaryAddress("ktun0", "100.64.0.2/2"); }));
  EXPECT_EQ(KernelAddresses(), std::vector<std::string>{"200.0.0.2/1"});
}

// A secondary address in the primary's subnet leaves the primary's route.
TEST_F(InterfaceTest, ASharedSubnetRouteStaysWithTheOtherAddress) {
  ASSERT_TRUE(InNamespace([] { return ConfigureInterface("ktun0", "198.18.0.5/24", 1420); }));
  ASSERT_TRUE(InNamespace([] { return AddSecondaryAddress("ktun0", "198.18.0.9/24"); }));
  ASSERT_TRUE(InNamespace([] { return RemoveSecondaryAddress("ktun0", "198.18.0.9/24"); }));
  EXPECT_EQ(AllRouteDestinations(), std::vector<std::string>{"198.18.0.0/24"});
}

TEST_F(InterfaceTest, ARouteIsNeverDeletedWithoutItsInterface) {
  ASSERT_TRUE(InNamespace([] { return ConfigureInterface("ktun0", "198.18.0.5/32", 1420); }));
  // Added by hand, so it stands for a route the engine does not own.
  ASSERT_EQ(ns_->Exec("ip route add 198.19.5.0/24 dev ktun0").status, 0);
  // RemoveRoutes passes the empty name on to LinuxRemoveRoute, which logs a warning and reports
  // success without a delete; the next line calls that function directly.
  ASSERT_TRUE(InNamespace([] { return RemoveRoutes({"198.19.5.0/24"}, ""); }));
  ASSERT_TRUE(InNamespace([] { return LinuxRemoveRoute("198.19.5.0/24", ""); }));
  EXPECT_EQ(KernelRoutes().size(), 1u);
}

TEST_F(InterfaceTest, TheStatusShowsExactlyWhatTheKernelHolds) {
  ASSERT_TRUE(InNamespace([] { return ConfigureInterface("ktun0", "198.18.0.5/24", 1420); }));
  ASSERT_TRUE(InNamespace([] { return AddSecondaryAddress("ktun0", "198.18.9.1/32"); }));
  ASSERT_EQ(ns_->Exec("ip route add 198.19.1.0/24 dev ktun0").status, 0);  // in the way
  // Three outcomes in one call: the first route exists already, the second is accepted and the
  // third does not parse. The result is success all the same.
  ASSERT_TRUE(InNamespace([] {
    return AddRoutesWithSource({"198.19.1.0/24", "198.19.2.0/24", "nope"}, "ktun0", "");
  }));
  auto s = GetSettings();
  std::vector<std::string> recorded;
  for (size_t i = 0; i < s.IPv4Addresses.size(); ++i) {
    int bits = 0;
    auto mask = netstack::Address::Parse(s.IPv4SubnetMasks[i]);
    ASSERT_TRUE(mask);
    for (uint8_t b : mask->Bytes()) bits += std::popcount(b);
    recorded.push_back(s.IPv4Addresses[i] + "/" + std::to_string(bits));
  }
  // Compares the order too: the primary comes first in both lists.
  EXPECT_EQ(recorded, KernelAddresses());
  // 198.19.1.0/24 failed (it existed), so only 198.19.2.0/24 is recorded as ours.
  EXPECT_EQ(s.IPv4IncludedRoutes, (std::vector<IPv4Route>{{"198.19.2.0", "255.255.255.0", "", false}}));
}

}  // namespace
}  // namespace korvel::engine::internal::network
