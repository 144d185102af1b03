// `korvel route` as a user runs it, against a fake engine on the fixed socket.
#include <gtest/gtest.h>

#include "cli/cmd/testing/health_engine.h"
#include "cli/cmd/testing/program_world.h"
#include "cli/internal/tunnel/client.h"
#include "tests/fixtures/portal/fake_portal.h"

namespace korvel::cli::cmd::testing {
namespace {

// Both runs share one namespace and home, and their order matters: the first needs the socket path
// to be absent, so the fake engine is bound only after it. Each step has its own number, which
// tells a failed one apart.
TEST(RouteCliTest, NoEngineThenPlainText) {
  InEngineNamespace([] {
    TempHome home;
    auto r = RunCommand({"route"}, home);
    const std::string failure =
        "获取分流策略失败: socket does not exist: /var/run/korvel.sock (is the client running?)\n";
    // Standard error holds three lines in this order: the hint, the failure under the command's
    // own prefix, and the same failure again after "Error: ". Standard output must stay empty.
    if (int rc = Check(r.status == 1 && r.out.empty() &&
                           r.err == "提示: 客户端守护进程未运行。建议先运行 'sudo korvel up' 建立连接。\n" + failure +
                                        "Error: socket does not exist: /var/run/korvel.sock (is the client running?)\n",
                       1, r.out + r.err)) {
      return rc;
    }

    korvel::testing::FakePortal engine(tunnel::kSocketPath);
    if (!engine.ok()) return 2;
    // Without a good /health answer the hint would be printed, and the check for an empty standard
    // error below would fail.
    engine.RouteJson("GET", "/health", {{"status", "ok"}});
    // The report has no includedRoutes, so the CIDR section must show its placeholder instead of a
    // table.
    engine.Route("GET", "/routing/rules", {.body = R"({"mode": "full", "matchDomains": ["corp.example.com"]})"});
    // No terminal: no colour, whatever TERM says.
    r = RunCommand({"routing"}, home, {{"TERM", "xterm-256color"}});
    return Check(r.status == 0 && r.err.empty() &&
                     r.out ==
                         "\n当前工作模式: 全局代理模式 (Full Tunnel)\n"
                         "局域网直连 (LAN Bypass): 已开启 (避免影响局域网访问)\n\n"
                         "【内网私有域名分流 (DNS Split)】\n"
                         "  • corp.example.com\n\n"
                         "【受保护内网路由网段 (Included CIDR)】\n"
                         "  (未分配特定静态 CIDR 网段)\n\n",
                 3, r.out + r.err);
  });
}

// What answers in the engine's place is named: the socket file of an engine
// that was killed, where nobody listens, and a tunnel of another user, whose
// engine answers this user's requests with 403.
TEST(RouteCliTest, ALeftSocketAndAnotherUsersTunnel) {
  InEngineNamespace([] {
    TempHome home;
    const std::string hint = "提示: 客户端守护进程未运行。建议先运行 'sudo korvel up' 建立连接。\n";
    {
      // The inner block ends this object's life before FakePortal takes the same socket path
      // further down.
      auto killed = HealthEngine::Start(tunnel::kSocketPath);
      if (!killed) return Check(false, 1, killed.error().What());
      killed->Kill();
    }
    // With the socket file still there, the error comes from the connection attempt and so carries
    // the request URL, unlike the "socket does not exist" text for an absent file.
    const std::string refused = std::string("failed to connect to socket: Get \"http://localhost/routing/rules\": ") +
                                "connect to unix socket /var/run/korvel.sock: connection refused\n";
    auto r = RunCommand({"route"}, home);
    if (int rc = Check(r.status == 1 && r.out.empty() &&
                           r.err == hint + "获取分流策略失败: " + refused + "Error: " + refused,
                       2, r.out + r.err)) {
      return rc;
    }

    korvel::testing::FakePortal engine(tunnel::kSocketPath);
    if (!engine.ok()) return 3;
    // /health answers well here, so no hint is expected and the 403 on the rules alone decides the
    // message.
    engine.RouteJson("GET", "/health", {{"status", "ok"}});
    engine.Route("GET", "/routing/rules", {.status = 403, .body = "forbidden\n"});
    const std::string theirs =
        "the tunnel on /var/run/korvel.sock belongs to another user (run the command as that user or with sudo)\n";
    // Even with --json a failure is plain text on standard error, and standard output stays empty,
    // so a JSON reader gets no partial document.
    r = RunCommand({"route", "--json"}, home);
    return Check(r.status == 1 && r.out.empty() && r.err == "获取分流策略失败: " + theirs + "Error: " + theirs, 4,
                 r.out + r.err);
  });
}

}  // namespace
}  // namespace korvel::cli::cmd::testing
