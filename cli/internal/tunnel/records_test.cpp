#include "cli/internal/tunnel/records.h"

#include <gtest/gtest.h>

namespace korvel::cli::tunnel {
namespace {

TEST(TunnelRecordsTest, ReportsKeepMemberOrderAndNullLists) {
  DiagnosticReport empty;
  EXPECT_EQ(ToJson(empty).dump(),
            R"({"timestamp":"0001-01-01T00:00:00Z","overallStatus":"","summary":"","items":null})");
  RoutingRulesReport rules{.Mode = "split", .MatchDomains = std::vector<std::string>{}};
  EXPECT_EQ(ToJson(rules).dump(),
            R"({"mode":"split","matchDomains":[],"includedRoutes":null,"excludedRoutes":null,)"
            R"("dnsProxyIP":"","primaryTunnelIP":"","dnsServers":null,"bypassLAN":false})");
}

TEST(TunnelRecordsTest, StatusOmitsEmptyMembers) {
  StatusResponse status;
  EXPECT_EQ(ToJson(status).dump(), R"({"connected":false,"registered":false,"terminated":false})");
  status.NetworkSettings = nlohmann::json::parse(R"({"mtu": 1280, "dns_servers": ["a"]})");
  status.ExitNode = ExitNodeStatus{.Connected = true};
  EXPECT_EQ(ToJson(status).dump(),
            R"({"connected":false,"registered":false,"terminated":false,)"
            R"("networkSettings":{"dns_servers":["a"],"mtu":1280},)"
            R"("exitNode":{"connected":true,"rtt":0,"lastSeen":"0001-01-01T00:00:00Z"}})");
}

TEST(TunnelRecordsTest, BadSiteKeyOrTimeIsADecodeError) {
  EXPECT_THROW(nlohmann::json::parse(R"({"peers": {"x": {}}})").get<StatusResponse>(), nlohmann::json::exception);
  EXPECT_THROW(nlohmann::json::parse(R"({"lastSeen": "yesterday"})").get<PeerStatus>(), nlohmann::json::exception);
}

}  // namespace
}  // namespace korvel::cli::tunnel
