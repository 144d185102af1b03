/*
 * Checks the settings record through its public functions, reading results back with GetSettings
 * and from captured log text. The record outlives each test, so the fixture empties it on both
 * sides. Later tests cover the tunnel address parser and the interface functions, which are called
 * with an empty interface name to see what reaches the record alone.
 */
#include "engine/internal/network/settings.h"

#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/internal/logger/log_capture_test_support.h"
#include "engine/internal/logger/logger.h"
#include "engine/internal/network/interface.h"
#include "lib/json/json.h"

namespace korvel::engine::internal::network {
namespace {

using ::testing::HasSubstr;

using logger::testing::LogCapture;

class SettingsTest : public ::testing::Test {
 protected:
  // Drops whatever ran earlier in the process left behind; the matching call in TearDown does the
  // same for tests that come after.
  void SetUp() override { ClearNetworkSettings(); }
  void TearDown() override { ClearNetworkSettings(); }
};

TEST_F(SettingsTest, IncludedRoutesAreKeptOnceAndRemovedByValue) {
  LogCapture log;
  IPv4Route route{"10.0.0.0", "255.0.0.0", "", false};
  AddIPv4IncludedRoute(route);
  AddIPv4IncludedRoute(route);
  EXPECT_EQ(GetSettings().IPv4IncludedRoutes.size(), 1u);
  // Differs from the stored route in the gateway alone, which is enough for no match, so the route
  // stays.
  RemoveIPv4IncludedRoute(IPv4Route{"10.0.0.0", "255.0.0.0", "10.0.0.1", false});
  EXPECT_EQ(GetSettings().IPv4IncludedRoutes.size(), 1u);
  EXPECT_THAT(log.Text(), HasSubstr("IPv4 included route already exists: "
                                    "{DestinationAddress:10.0.0.0 SubnetMask:255.0.0.0 "
                                    "GatewayAddress: IsDefault:false}"));
  EXPECT_THAT(log.Text(), HasSubstr("IPv4 included route not found for removal: "
                                    "{DestinationAddress:10.0.0.0 SubnetMask:255.0.0.0 "
                                    "GatewayAddress:10.0.0.1 IsDefault:false}"));
  RemoveIPv4IncludedRoute(route);
  EXPECT_TRUE(GetSettings().IPv4IncludedRoutes.empty());
}

TEST_F(SettingsTest, SecondaryAddressesNeedAPrimary) {
  auto refused = AddIPv4Address("100.90.0.2", "255.255.255.255");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(),
            "cannot add secondary IPv4 address 100.90.0.2: no primary address configured yet");
  SetIPv4Settings({"100.64.0.5"}, {"255.255.255.0"});
  ASSERT_TRUE(AddIPv4Address("100.90.0.2", "255.255.255.255"));
  // Repeating the address reports success, yet the list below still has two entries.
  ASSERT_TRUE(AddIPv4Address("100.90.0.2", "255.255.255.255"));
  EXPECT_EQ(GetSettings().IPv4Addresses, (std::vector<std::string>{"100.64.0.5", "100.90.0.2"}));
  // Removes the primary address: index 0 leaves both lists, so the secondary address moves to the
  // front together with its own mask.
  RemoveIPv4Address("100.64.0.5");
  EXPECT_EQ(GetSettings().IPv4Addresses, std::vector<std::string>{"100.90.0.2"});
  EXPECT_EQ(GetSettings().IPv4SubnetMasks, std::vector<std::string>{"255.255.255.255"});
}

TEST_F(SettingsTest, CopiesDoNotFollowTheRecord) {
  SetDNSServers({"100.90.0.1"});
  NetworkSettings copy = GetSettings();
  SetDNSServers({"100.90.0.2", "100.90.0.3"});
  // The copy was taken before the second set, so it still shows the first server.
  EXPECT_EQ(copy.DNSServers, std::vector<std::string>{"100.90.0.1"});
  ClearNetworkSettings();
  // Unset fields are left out of the JSON, so a cleared record prints as an empty object and a set
  // MTU appears alone.
  EXPECT_EQ(api::ToJSON(GetSettings()).dump(), "{}");
  SetMTU(1280);
  EXPECT_EQ(api::ToJSON(GetSettings()).dump(), R"({"mtu":1280})");
}

TEST(NormalizeTunnelIPTest, Table) {
  struct Case {
    std::string input;
    // For failures this is just the start of the message; the rest, from the underlying parser, is
    // not pinned down.
    std::string result;  // or the error
    bool ok;
  };
  // Blanks are trimmed, a bare address gets the full length of its family (/32 or /128), and a
  // given prefix is kept with its host bits. A length of 33 is past the IPv4 limit, and blanks
  // alone count as empty.
  for (const auto& c : std::vector<Case>{
           {"  100.64.0.5 ", "100.64.0.5/32", true},
           {"fd00::1", "fd00::1/128", true},
           {"100.64.0.5/24", "100.64.0.5/24", true},
           {"100.64.0.5/33", "invalid tunnel CIDR \"100.64.0.5/33\": ", false},
           {"abc", "invalid tunnel IP \"abc\": missing prefix length or malformed address: ", false},
           {" \t", "tunnel IP is empty", false},
       }) {
    auto result = NormalizeTunnelIP(c.input);
    // Must stop the test on a mismatch, because the code below reads either the value or the
    // error.
    ASSERT_EQ(result.has_value(), c.ok) << c.input;
    if (c.ok) {
      EXPECT_EQ(*result, c.result);
    } else {
      EXPECT_THAT(result.error().What(), ::testing::StartsWith(c.result)) << c.input;
    }
  }
}

TEST_F(SettingsTest, RecordOnlyOperationsWithoutAnInterface) {
  ASSERT_TRUE(ConfigureInterface("", "100.64.0.5/24", 1420));
  auto s = GetSettings();
  EXPECT_EQ(s.IPv4Addresses, std::vector<std::string>{"100.64.0.5"});
  EXPECT_EQ(s.IPv4SubnetMasks, std::vector<std::string>{"255.255.255.0"});
  EXPECT_EQ(s.MTU, 1420);

  LogCapture log;
  ASSERT_TRUE(AddRoutesWithSource({" 10.1.2.3/8 ", "", "bogus"}, "", "100.64.0.5"));
  EXPECT_EQ(GetSettings().IPv4IncludedRoutes,
            (std::vector<IPv4Route>{{"10.0.0.0", "255.0.0.0", "", false}}));
  EXPECT_THAT(log.Text(), HasSubstr("Failed to add network config for subnet bogus: "
                                    "failed to parse subnet bogus: "));
  // Without an interface the server route is neither recorded nor added.
  ASSERT_TRUE(AddRouteForServerIPWithSource("198.18.9.9/32", "", "100.64.0.5"));
  EXPECT_EQ(GetSettings().IPv4IncludedRoutes.size(), 1u);
  // The subnet has to turn into the same route value as the one recorded, empty gateway included,
  // or the removal would find nothing.
  ASSERT_TRUE(RemoveRoutes({"10.0.0.0/8"}, ""));
  EXPECT_TRUE(GetSettings().IPv4IncludedRoutes.empty());

  // These calls fail on their arguments. The destination is parsed first, then the gateway, and
  // last comes the demand for at least one of gateway and interface.
  EXPECT_EQ(LinuxAddRoute("x", "", "tun0").error().What(),
            "invalid destination address: no '/' in prefix \"x\"");
  EXPECT_EQ(LinuxAddRoute("10.0.0.0/8", "nope", "").error().What(), "invalid gateway address: nope");
  EXPECT_EQ(LinuxAddRoute("10.0.0.0/8", "", "").error().What(),
            "either gateway or interface must be specified");
  EXPECT_EQ(AddSecondaryAddress("", "10.0.0.1").error().What(),
            "invalid IP address: no '/' in prefix \"10.0.0.1\"");
}

}  // namespace
}  // namespace korvel::engine::internal::network
