// The health checks against real endpoints on loopback (and in a network
// namespace without routes), and both reports through the local API's socket.
#include "engine/client/diagnostics.h"

#include <gtest/gtest.h>

#include "engine/client/client_test_support.h"
#include "engine/internal/exitnode/http_responder_test_support.h"
#include "lib/http/http.h"
#include "tests/fixtures/control_server/test_ca.h"
#include "tests/fixtures/netns/netns.h"
#include "tests/fixtures/paths/temp_dir.h"

namespace korvel::engine::client {
namespace {

using namespace std::chrono_literals;
using internal::exitnode::HttpAnswer;
using internal::exitnode::HttpResponder;
using json::Json;

// As "key status latency message".
std::string Text(const api::DiagnosticItem& item) {
  // The latency is part of the text, so this suits only items whose latency is fixed or computed
  // from test data, not measured.
  return fmt::format("{} {} {} {} {}", item.Key, item.Name, item.Status, item.LatencyMs, item.Message);
}

// Loopback servers answer at once, but a loaded machine may take seconds for
// a TLS handshake under the sanitizers: no check here may end by its time-out.
const DiagnosticsOptions kLoopback{.gateway_targets = {"127.0.0.1:53"},
                                   .controller_connect_timeout = 10s,
                                   .controller_timeout = 20s,
                                   .insecure_connect_timeout = 10s,
                                   .insecure_timeout = 20s};

// The loopback half runs on any host. The failing half needs a namespace without routes, because a
// developer's machine may well have a route to the outside.
TEST(CheckGatewayTest, PassesWithARouteAndFailsWithTheLastErrorWithout) {
  api::DiagnosticItem pass = CheckGateway(kLoopback);
  EXPECT_EQ(pass.Key, "gateway");
  EXPECT_EQ(pass.Name, "本地互联网连通性");
  EXPECT_EQ(pass.Status, "pass");
  // The latency is measured and differs from run to run, so the expected text is built from the
  // item's own value.
  EXPECT_EQ(pass.Message, fmt::format("网络畅通，外网探测响应时延 {}ms", pass.LatencyMs));

  // The skip ends the test here, after the loopback expectations above have already been checked.
  if (auto why = korvel::testing::NamespaceTestsUnavailable()) GTEST_SKIP() << *why;
  korvel::testing::TestNamespace ns;
  ASSERT_TRUE(ns.ok());
  DiagnosticsOptions options = kLoopback;
  options.gateway_targets = {"198.18.0.1:53", "198.18.0.2:53"};
  api::DiagnosticItem fail = ns.Run([&] { return CheckGateway(options); });
  EXPECT_EQ(fail.Status, "fail");
  EXPECT_EQ(fail.Message,
            "外网连通失败: dial udp 198.18.0.2:53: connect: network is unreachable，请检查 Wi-Fi 或有线网络连接");
  // The second target is tried when the first has no route.
  ASSERT_EQ(ns.Exec("ip link set lo up").status, 0);
  // The first address still has no route, so a pass can come only from the second. That one needs
  // the loopback interface, which the command above has brought up.
  options.gateway_targets = {"198.18.0.1:53", "127.0.0.1:53"};
  EXPECT_EQ(ns.Run([&] { return CheckGateway(options); }).Status, "pass");
}

TEST(CheckControllerTest, AnyReplyPassesACertificateFailureWarnsTheRestFails) {
  // An empty endpoint returns before any request is made, so the latency is 0 and the whole text
  // can be compared.
  EXPECT_EQ(Text(CheckController(task::Context::Background(), "", kLoopback)),
            "controller 控制面网关连通性 warn 0 未配置控制面网关地址 (Endpoint 为空)");

  // A 503 is still a reply, and the check asks only whether the endpoint answers.
  HttpResponder busy({.status = 503});
  api::DiagnosticItem plain = CheckController(task::Context::Background(), "http://" + busy.HostPort(), kLoopback);
  EXPECT_EQ(plain.Status, "pass");
  EXPECT_EQ(plain.Message, fmt::format("控制面连接与 TLS 证书验证正常，HTTP 状态码 503，时延 {}ms", plain.LatencyMs));
  // Exactly one request line: a probe that got its reply isn't repeated. This is read before the
  // next probe, which goes to the same server.
  EXPECT_EQ(busy.RequestLines(), std::vector<std::string>{"HEAD / HTTP/1.1"});

  // A bare host is probed over HTTPS, which this plain server cannot speak.
  api::DiagnosticItem bare = CheckController(task::Context::Background(), busy.HostPort(), kLoopback);
  // The failed handshake doesn't mention a certificate, so there is no unverified retry and no
  // warning. The message shows the endpoint as configured, followed by the URL with the added
  // scheme.
  EXPECT_EQ(bare.Status, "fail");
  EXPECT_TRUE(bare.Message.starts_with("无法连接控制面网关 (" + busy.HostPort() + "): Head \"https://" +
                                       busy.HostPort() + "\": "))
      << bare.Message;

  // The CA is made for this test, so the default trust store doesn't know it. The verified attempt
  // fails, the unverified one gets a reply, and the two together give "warn".
  test_paths::TempDir dir("korvel-diag-");
  auto ca = korvel::testing::MakeTestCA(dir.path());
  ASSERT_TRUE(ca) << ca.error().What();
  auto server = korvel::testing::ControlServer::Start({.cert_file = ca->cert_file, .key_file = ca->key_file});
  ASSERT_TRUE(server) << server.error().What();
  api::DiagnosticItem untrusted = CheckController(task::Context::Background(), (*server)->base_url(), kLoopback);
  EXPECT_EQ(untrusted.Status, "warn");
  EXPECT_TRUE(untrusted.Message.starts_with("控制面物理链路连通，但 TLS 证书不受信/自签名: Head \"https://"))
      << untrusted.Message;
  // CheckController looks for this same word to recognise a certificate failure, so a change in
  // the HTTP library's wording shows up here.
  EXPECT_NE(untrusted.Message.find("certificate"), std::string::npos);
}

TEST(CheckInterfaceTest, ByRunStateHeldDeviceOrTheSystemsInterface) {
  // In order: a stopped tunnel wins over the permission flag; an unset MTU and address get their
  // substitutes; a non-zero descriptor is enough by itself; and with nothing held, the system is
  // asked for the name. The held cases are named "lo" on purpose: an MTU of 1420 or 1280 in the
  // message shows that the real interface wasn't read.
  struct Case {
    std::string name;
    InterfaceFacts facts;
    std::string status, message;
  } cases[] = {
      {"lo", {.tunnel_running = false, .skip_permission_check = true}, "warn", "专网隧道当前未处于运行状态"},
      {"lo", {.tunnel_running = true, .mtu = 0, .skip_permission_check = true}, "pass",
       "系统虚拟网卡 (FD托管) 正常就绪 (MTU 1420, 分配地址: 待权威分配)"},
      {"lo", {.tunnel_running = true, .mtu = 1280, .tun_fd = 7, .primary_tunnel_ip = "100.90.128.5"}, "pass",
       "系统虚拟网卡 (FD托管) 正常就绪 (MTU 1280, 分配地址: 100.90.128.5)"},
      {"korvel-none0", {.tunnel_running = true}, "fail",
       "未找到网卡接口 korvel-none0: route ip+net: no such network interface"},
  };
  for (const Case& c : cases) {
    api::DiagnosticItem item = CheckInterface(c.name, c.facts);
    EXPECT_EQ(item.Key, "tunnel_interface");
    EXPECT_EQ(item.Status, c.status) << c.message;
    EXPECT_EQ(item.Message, c.message);
    EXPECT_EQ(item.LatencyMs, 0);
  }
  // With only the running flag set, this goes through the system lookup and reads the real
  // loopback interface.
  api::DiagnosticItem lo = CheckInterface("lo", {.tunnel_running = true});
  EXPECT_EQ(lo.Status, "pass");
  // Only the start is compared, since the host may have more addresses on this interface, such as
  // an IPv6 one.
  EXPECT_TRUE(lo.Message.starts_with("网卡 lo 正常就绪 (MTU 65536, 地址: 127.0.0.1/8")) << lo.Message;
}

TEST(CheckPeersTest, CountsConnectedSitesByPathAndAveragesTheirRTT) {
  api::StatusResponse status;
  // One relayed, one direct and one unconnected peer. The mean is (20 + 30) / 2 = 25 ms; if the
  // 900 ms of the unconnected peer were counted, it would be far higher.
  status.PeerStatuses[1] = {.SiteID = 1, .Connected = true, .RTT = 20ms, .IsRelay = true};
  status.PeerStatuses[2] = {.SiteID = 2, .Connected = true, .RTT = 30ms};
  status.PeerStatuses[3] = {.SiteID = 3, .Connected = false, .RTT = 900ms};
  api::DiagnosticItem item = CheckPeers(true, status);
  EXPECT_EQ(Text(item), "peers 对端网关与中继质量 warn 25 共 3 个网关，2 个连通 (P2P直连 1, 中继 1, 局域网 0)，平均时延 25ms");

  status.PeerStatuses.erase(3);
  // Peer 1 now carries both flags and moves from the relay count to the local one, while the
  // direct count stays at 1. With the unconnected peer gone, the status becomes "pass".
  status.PeerStatuses[1].IsLocal = true;  // local wins over relay
  item = CheckPeers(true, status);
  EXPECT_EQ(item.Status, "pass");
  EXPECT_EQ(item.Message, "共 2 个网关，2 个连通 (P2P直连 1, 中继 0, 局域网 1)，平均时延 25ms");

  // A running tunnel without peers is a warning, while a stopped one is skipped even though the
  // status still lists peers.
  EXPECT_EQ(CheckPeers(true, {}).Status, "warn");
  EXPECT_EQ(CheckPeers(false, status).Status, "skip");
}

TEST(CheckDNSTest, DialsTheAddressAtPort53OrItsOwnPort) {
  EXPECT_EQ(CheckDNS("", {}).Message, "使用系统默认 DNS 解析配置");
  // Nothing has to listen on port 5353, because connecting a UDP socket needs only a route.
  api::DiagnosticItem own_port = CheckDNS("127.0.0.1:5353", {"corp.example", "lab.example"});
  EXPECT_EQ(own_port.Status, "pass");
  EXPECT_EQ(own_port.Message, "DNS 代理正常 (127.0.0.1:5353)，已配置 2 个内网分流后缀 (如 corp.example)");
  // The success message shows the address as it was given; the failure message below shows the
  // dialled target, with ":53" added.
  EXPECT_EQ(CheckDNS("127.0.0.1", {}).Message, "DNS 代理正常 (127.0.0.1)，全局解析");
  // A host name is refused without a lookup, so this result doesn't depend on the resolver of the
  // machine.
  api::DiagnosticItem bad = CheckDNS("dns.example", {});
  EXPECT_EQ(bad.Status, "fail");
  EXPECT_EQ(bad.Message, "本地 DNS 代理服务 (dns.example:53) 不可达: dial udp dns.example:53: lookup dns.example: not an IP address");
}

TEST(SummariseTest, FailBeforeWarnAndSkipCountsAsNeither) {
  // Each case adds or removes one level: "fail" wins over a warning, "warn" wins over a pass, and
  // "skip" leaves a pass as it is.
  struct Case {
    std::vector<std::string> statuses;
    std::string overall;
  } cases[] = {{{"pass", "warn", "fail"}, "fail"}, {{"pass", "warn", "skip"}, "warn"}, {{"pass", "skip"}, "pass"}};
  for (const Case& c : cases) {
    api::DiagnosticReport report;
    for (const auto& s : c.statuses) report.Items.push_back({.Status = s});
    Summarise(report);
    EXPECT_EQ(report.OverallStatus, c.overall);
  }
}

TEST(RoutingRulesTest, RouteTextsModeAndDefaults) {
  // Covers a mask with gaps, which becomes "/0", an absent mask, an IPv4-mapped one, and a text
  // that is no address, which is kept behind a spaced slash.
  struct Case {
    std::string destination, mask, text;
  } cases[] = {
      {"0.0.0.0", "0.0.0.0", "0.0.0.0/0"},       {"10.1.2.0", "255.255.255.0", "10.1.2.0/24"},
      {"10.0.0.0", "255.0.255.0", "10.0.0.0/0"}, {"10.0.0.0", "", "10.0.0.0"},
      {"10.0.0.0", "::ffff:255.255.0.0", "10.0.0.0/16"}, {"10.0.0.0", "wide", "10.0.0.0 / wide"},
  };
  for (const Case& c : cases) EXPECT_EQ(RouteText({.DestinationAddress = c.destination, .SubnetMask = c.mask}), c.text);

  TunnelConfig config;
  config.DNS = "198.18.0.53";
  api::NetworkSettings settings;
  settings.IPv4IncludedRoutes = {{.DestinationAddress = "10.1.0.0", .SubnetMask = "255.255.0.0"}};
  api::RoutingRulesReport split = BuildRoutingRules(config, settings, "", "");
  // The whole JSON text is compared, so this also fixes the key order and that empty lists are
  // written as null. With no proxy address given, dnsProxyIP falls back to the configured DNS.
  EXPECT_EQ(api::ToJSON(split).dump(),
            R"({"mode":"split","matchDomains":null,"includedRoutes":["10.1.0.0/16"],"excludedRoutes":["192.168.0.0/16","10.0.0.0/8","172.16.0.0/12","127.0.0.0/8"],"dnsProxyIP":"198.18.0.53","primaryTunnelIP":"","dnsServers":null,"bypassLAN":true})");

  config.MatchDomains = {"corp.example"};
  // Marks the default route by its address alone, with IsDefault left unset; the last case below
  // does it by the flag alone, on a destination that isn't 0.0.0.0.
  settings.IPv4IncludedRoutes.push_back({.DestinationAddress = "0.0.0.0", .SubnetMask = "0.0.0.0"});
  settings.IPv4ExcludedRoutes = {{.DestinationAddress = "198.18.7.0", .SubnetMask = "255.255.255.0"}};
  settings.DNSServers = {"100.90.128.1"};
  // The proxy address differs from config.DNS, so the check on DNSProxyIP shows which of the two
  // is preferred.
  api::RoutingRulesReport full = BuildRoutingRules(config, settings, "100.90.128.1", "100.90.128.5");
  EXPECT_EQ(full.Mode, "full");
  // The configured exclusion replaces the four default ranges; it isn't added to them.
  EXPECT_EQ(full.ExcludedRoutes, std::vector<std::string>{"198.18.7.0/24"});
  EXPECT_EQ(full.MatchDomains, std::vector<std::string>{"corp.example"});
  EXPECT_EQ(full.DNSProxyIP, "100.90.128.1");
  EXPECT_EQ(full.PrimaryTunnelIP, "100.90.128.5");
  EXPECT_EQ(full.DNSServers, std::vector<std::string>{"100.90.128.1"});
  settings.IPv4IncludedRoutes = {{.DestinationAddress = "10.9.0.0", .SubnetMask = "255.255.0.0", .IsDefault = true}};
  EXPECT_EQ(BuildRoutingRules(config, settings, "", "").Mode, "full");
}

class ReportsOverTheSocketTest : public EngineTest {
 protected:
  Json Get(const std::string& path) {
    // The connection goes to the engine's Unix socket; the host in the URL is there only to make
    // it complete.
    http::Request request{.url = "http://localhost" + path, .unix_socket = dir_ + "/korvel.sock"};
    auto reply = http::Do(task::Context::Background(), request);
    EXPECT_TRUE(reply) << reply.error().What();
    // EXPECT_TRUE doesn't stop the function, and an ASSERT can't be used where a value is
    // returned. The null result is for the caller to notice, as the is_object assertion below
    // does.
    if (!reply) return nullptr;
    EXPECT_EQ(reply->status, 200) << reply->body;
    return Json::parse(reply->body);
  }
};

TEST_F(ReportsOverTheSocketTest, DiagnoseAndRoutingRulesWithoutARun) {
  EngineOptions options = FastOptions();
  // Loopback targets keep the gateway check independent of the machine's outside network.
  options.diagnostics = kLoopback;
  // Only the API is started, not a tunnel run, so the interface check warns and the peer check is
  // skipped.
  Client& engine = MakeEngine(BaseConfig(), std::move(options));
  ASSERT_TRUE(engine.StartApi());

  Json report = Get("/diagnose");
  ASSERT_TRUE(report.is_object());
  EXPECT_TRUE(report["timestamp"].is_string());
  EXPECT_EQ(report["overallStatus"], "warn");
  EXPECT_EQ(report["summary"], "网络基础连通正常，但存在潜在延迟或未就绪节点");
  std::vector<std::string> keys, statuses;
  for (const auto& item : report["items"]) {
    keys.push_back(item["key"]);
    statuses.push_back(item["status"]);
    EXPECT_TRUE(item["latencyMs"].is_number_integer());
    EXPECT_TRUE(item["name"].is_string() && item["message"].is_string());
  }
  // The items appear in the order in which RunDiagnostics adds them.
  EXPECT_EQ(keys, (std::vector<std::string>{"gateway", "controller", "tunnel_interface", "peers", "dns"}));
  EXPECT_EQ(statuses, (std::vector<std::string>{"pass", "warn", "warn", "skip", "pass"}));

  // Both sides are parsed JSON, so the line breaks in the expected text don't matter. Without a
  // run, the proxy and tunnel addresses are empty strings, while the absent lists are null.
  EXPECT_EQ(Get("/routing/rules"),
            Json::parse(R"({"mode":"split","matchDomains":null,"includedRoutes":[],"excludedRoutes":["192.168.0.0/16",
                "10.0.0.0/8","172.16.0.0/12","127.0.0.0/8"],"dnsProxyIP":"","primaryTunnelIP":"","dnsServers":null,
                "bypassLAN":true})"));
}

}  // namespace
}  // namespace korvel::engine::client
