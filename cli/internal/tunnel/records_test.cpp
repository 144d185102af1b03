/*
 * Checks the exact JSON text that the tunnel records produce and how replies are decoded into
 * them. Encoding is compared as whole strings, so a change in member order or omission fails a
 * test. Decoding is checked for error texts with their key paths and for members that must survive
 * a reply without them.
 */
#include "cli/internal/tunnel/records.h"

#include <gtest/gtest.h>

namespace korvel::cli::tunnel {
namespace {

TEST(TunnelRecordsTest, ReportsKeepMemberOrderAndNullLists) {
  DiagnosticReport empty;
  EXPECT_EQ(ToJson(empty).dump(),
            R"({"timestamp":"0001-01-01T00:00:00Z","overallStatus":"","summary":"","items":null})");
  // A list that is set but empty must come out as [], while the three unset ones come out as null.
  RoutingRulesReport rules{.Mode = "split", .MatchDomains = std::vector<std::string>{}};
  EXPECT_EQ(ToJson(rules).dump(),
            R"({"mode":"split","matchDomains":[],"includedRoutes":null,"excludedRoutes":null,)"
            R"("dnsProxyIP":"","primaryTunnelIP":"","dnsServers":null,"bypassLAN":false})");
}

TEST(TunnelRecordsTest, StatusOmitsEmptyMembers) {
  StatusResponse status;
  EXPECT_EQ(ToJson(status).dump(), R"({"connected":false,"registered":false,"terminated":false})");
  // Given with mtu first, and expected below with dns_servers first, since the settings are kept
  // sorted by key.
  status.NetworkSettings = nlohmann::json::parse(R"({"mtu": 1280, "dns_servers": ["a"]})");
  // The empty endpoint disappears from the output, but the zero rtt and the zero time stay.
  status.ExitNode = ExitNodeStatus{.Connected = true};
  EXPECT_EQ(ToJson(status).dump(),
            R"({"connected":false,"registered":false,"terminated":false,)"
            R"("networkSettings":{"dns_servers":["a"],"mtu":1280},)"
            R"("exitNode":{"connected":true,"rtt":0,"lastSeen":"0001-01-01T00:00:00Z"}})");
}

TEST(TunnelRecordsTest, WrongMembersAreErrorsNamingTheirPath) {
  struct Case {
    std::string_view reply;
    std::string_view error;
  } cases[] = {
      {R"([])", "expected an object, found an array"},
      {R"({"connected": "yes"})", "connected: expected true or false, found a string"},
      {R"({"peers": {"x": {}}})", "peers.x: expected a site id as the key, found another text"},
      {R"({"peers": {"3": {"rtt": "5ms"}}})", "peers.3.rtt: expected an integer, found a string"},
      {R"({"peers": {"3": {"lastSeen": "yesterday"}}})", "peers.3.lastSeen: expected an RFC 3339 time, found another text"},
      {R"({"networkSettings": [1]})", "networkSettings: expected an object, found an array"},
      {R"({"exitNode": {"connected": 1}})", "exitNode.connected: expected true or false, found a number"},
  };
  for (const auto& c : cases) {
    auto document = json::Parse(c.reply);
    ASSERT_TRUE(document) << c.reply;
    // A new record for each case, so nothing decoded earlier can affect the result.
    StatusResponse status;
    auto st = Decode(*document, {}, status);
    ASSERT_FALSE(st) << c.reply;
    EXPECT_EQ(st.error().What(), c.error) << c.reply;
  }
  // The first item is valid, so the error has to carry index 1. The value 1.5 must be refused, not
  // cut to 1.
  auto items = json::Parse(R"({"items": [{"name": "a"}, {"latencyMs": 1.5}]})");
  ASSERT_TRUE(items);
  DiagnosticReport report;
  auto st = Decode(*items, {}, report);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "items[1].latencyMs: expected an integer, found a number with a fraction or an exponent");
}

TEST(TunnelRecordsTest, StatusDecodesPeersAndKeepsAbsentMembers) {
  auto document = json::Parse(
      R"({"connected": true, "peers": {"7": {"siteId": 7, "name": "东京", "rtt": 1500000,)"
      R"( "lastSeen": "2024-05-01T10:00:00Z"}}, "networkSettings": {"mtu": 1280}, "error": null})");
  ASSERT_TRUE(document);
  StatusResponse status;
  // The reply has no version member, so this value must still be there after decoding.
  status.Version = "kept";
  ASSERT_TRUE(Decode(*document, {}, status));
  EXPECT_TRUE(status.Connected);
  EXPECT_EQ(status.Version, "kept");
  ASSERT_EQ(status.PeerStatuses.count(7), 1u);
  EXPECT_EQ(status.PeerStatuses[7].SiteName, "东京");
  // 1500000 ns in the reply are 1500 microseconds.
  EXPECT_EQ(status.PeerStatuses[7].RTT, std::chrono::microseconds(1500));
  EXPECT_EQ(timefmt::FormatRFC3339Nano(status.PeerStatuses[7].LastSeen), "2024-05-01T10:00:00Z");
  EXPECT_EQ(status.NetworkSettings.dump(), R"({"mtu":1280})");
  EXPECT_FALSE(status.Error);
}

}  // namespace
}  // namespace korvel::cli::tunnel
