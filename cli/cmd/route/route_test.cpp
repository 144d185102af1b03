/*
 * Checks the route command inside the test process, both through RouteWith and through
 * PrintRoutingRules alone. Tests that call Run first script the fixture's fake engine, or point
 * options_ at a missing one, then read the two output streams from world_. Tests that call Text
 * skip the engine: a JSON string is decoded and printed straight into a string. options_ is filled
 * anew for each test with colours off, so a test changes it before Run.
 */
#include "cli/cmd/route/route.h"

#include <gtest/gtest.h>

#include "cli/cmd/testing/fake_engine_fixture.h"

namespace korvel::cli::cmd::route {
namespace {

// Every list is filled so that every section prints. "extra" is a key the decoder has to tolerate,
// and dnsServers has no line in the text form.
const char* kReport = R"({
  "mode": "split", "matchDomains": ["corp.example.com", "*.lab.example"],
  "includedRoutes": ["10.10.0.0/16", "192.168.77.0/24"], "excludedRoutes": ["10.10.5.0/24", "10.10.6.1/32"],
  "dnsServers": ["100.96.0.1:53"], "dnsProxyIP": "100.96.0.1", "primaryTunnelIP": "100.96.0.5",
  "bypassLAN": false, "extra": 1})";

class RouteTest : public testing::FakeEngineTest {
 protected:
  // The base class is set up first, because options_ then takes its client from that fixture.
  void SetUp() override {
    FakeEngineTest::SetUp();
    options_.engine = EngineClient();
    options_.colors = term::ColorMode::kNone;
  }
  Status Run(bool json) { return RouteWith(world_.cmd(), {.json = json}, options_); }
  // EXPECT_TRUE is used because a gtest ASSERT needs a function that returns void; after a failed
  // decode the printing still runs.
  static std::string Text(const std::string& report, term::ColorMode colors) {
    std::ostringstream out;
    tunnel::RoutingRulesReport decoded;
    EXPECT_TRUE(tunnel::Decode(json::OrderedJson::parse(report), {}, decoded));
    PrintRoutingRules(out, decoded, colors);
    return out.str();
  }

  RouteOptions options_;
};

TEST_F(RouteTest, FullReportAsText) {
  Serve("/routing/rules", kReport);
  ASSERT_TRUE(Run(false));
  EXPECT_EQ(world_.Out(),
            "\n"
            "当前工作模式: 分流模式 (Split Tunnel)\n"
            "客户端分配 IP: 100.96.0.5\n"
            "本地 DNS 代理: 100.96.0.1\n"
            "局域网直连 (LAN Bypass): 已开启 (避免影响局域网访问)\n"
            "\n"
            "【内网私有域名分流 (DNS Split)】\n"
            "  • corp.example.com\n"
            "  • *.lab.example\n"
            "\n"
            "【受保护内网路由网段 (Included CIDR)】\n"
            "CIDR SUBNET      INTERFACE       POLICY\n"
            "10.10.0.0/16     korvel0 (隧道)  通过安全加密专网转发\n"
            "192.168.77.0/24  korvel0 (隧道)  通过安全加密专网转发\n"
            "\n"
            "【本地旁路直连网段 (Excluded CIDR)】\n"
            "  10.10.5.0/24, 10.10.6.1/32\n"
            "\n");
  EXPECT_EQ(world_.Err(), "");
}

TEST_F(RouteTest, EmptyReportShowsThePlaceholders) {
  // An empty mode reads as split. A null list and an empty list both give the placeholder, while
  // the absent excludedRoutes drops its whole section, and absent addresses drop their lines.
  EXPECT_EQ(Text(R"({"mode": "", "matchDomains": null, "includedRoutes": [], "bypassLAN": true})",
                 term::ColorMode::kNone),
            "\n"
            "当前工作模式: 分流模式 (Split Tunnel)\n"
            "局域网直连 (LAN Bypass): 已开启 (避免影响局域网访问)\n"
            "\n"
            "【内网私有域名分流 (DNS Split)】\n"
            "  (无特定域名后缀，所有内网解析由网关动态调度)\n"
            "\n"
            "【受保护内网路由网段 (Included CIDR)】\n"
            "  (未分配特定静态 CIDR 网段)\n"
            "\n");
}

TEST_F(RouteTest, Colours) {
  const std::string full = Text(R"({"mode": "full", "primaryTunnelIP": "100.96.0.5"})", term::ColorMode::k256);
  // The colour wraps the value only: the label stands before the escape sequence, and the reset
  // comes before the newline.
  EXPECT_NE(full.find("当前工作模式: \x1b[38;5;220m全局代理模式 (Full Tunnel)\x1b[0m\n"), std::string::npos) << full;
  EXPECT_NE(full.find("客户端分配 IP: \x1b[38;5;6m100.96.0.5\x1b[0m\n"), std::string::npos) << full;
  EXPECT_NE(full.find("\x1b[1;38;5;15m【内网私有域名分流 (DNS Split)】\x1b[0m\n"), std::string::npos) << full;
  EXPECT_NE(full.find("\x1b[38;5;46m已开启 (避免影响局域网访问)\x1b[0m"), std::string::npos) << full;
  // The mode is compared with case: "FULL" is not "full" and falls back to split, which has a
  // colour of its own.
  const std::string split = Text(R"({"mode": "FULL"})", term::ColorMode::k256);
  EXPECT_NE(split.find("\x1b[38;5;46m分流模式 (Split Tunnel)\x1b[0m"), std::string::npos) << split;
}

TEST_F(RouteTest, JsonIsTheClientsViewOfTheReport) {
  Serve("/routing/rules", R"({"mode": "split", "matchDomains": ["a&b<c>"], "includedRoutes": null, "dnsProxyIP": "100.96.0.1",
            "bypassLAN": true, "extra": 1})");
  ASSERT_TRUE(Run(true));
  EXPECT_EQ(world_.Out(), R"({
  "mode": "split",
  "matchDomains": [
    "a\u0026b\u003cc\u003e"
  ],
  "includedRoutes": null,
  "excludedRoutes": null,
  "dnsProxyIP": "100.96.0.1",
  "primaryTunnelIP": "",
  "dnsServers": null,
  "bypassLAN": true
}
)");
}

TEST_F(RouteTest, NoEngineWarnsAndFails) {
  const tunnel::Client missing = MissingEngineClient();
  options_.engine = missing;
  auto st = Run(false);
  ASSERT_FALSE(st);
  EXPECT_EQ(world_.Out(), "");
  // There is no "Error: " line here, since RouteWith returns the failed status to its caller; that
  // line shows up only when the whole program runs.
  EXPECT_EQ(world_.Err(),
            "提示: 客户端守护进程未运行。建议先运行 'sudo korvel up' 建立连接。\n"
            "获取分流策略失败: socket does not exist: " + missing.socket_path() + " (is the client running?)\n");
}

TEST_F(RouteTest, UnhealthyEngineIsOnlyAWarning) {
  // A failed health check must not stop the command: the rules are still requested, and the hint
  // goes to standard error, so standard output holds just the report.
  engine().Route("GET", "/health", {.status = 503});
  engine().Route("GET", "/routing/rules", {.body = R"({"mode": "full"})"});
  ASSERT_TRUE(Run(false));
  EXPECT_EQ(world_.Err(), "提示: 客户端守护进程未运行。建议先运行 'sudo korvel up' 建立连接。\n");
  EXPECT_NE(world_.Out().find("全局代理模式 (Full Tunnel)"), std::string::npos);
}

}  // namespace
}  // namespace korvel::cli::cmd::route
