// `korvel status` as a user runs it, against a fake engine on the fixed socket.
#include <gtest/gtest.h>

#include "cli/cmd/testing/program_world.h"
#include "cli/internal/tunnel/client.h"
#include "tests/fixtures/portal/fake_portal.h"

namespace korvel::cli::cmd::testing {
namespace {

TEST(StatusCliTest, AccountAndEngine) {
  InEngineNamespace([] {
    TempHome home;
    WriteActiveAccount(home, "ann@example.com", "https://portal.example.com");
    auto r = RunCommand({"status", "--json"}, home);
    const std::string account = "账号: ann@example.com @ https://portal.example.com\n";
    if (int rc = Check(r.status == 0 && r.out == account + "隧道: 未建立网络连接 (可运行 'sudo korvel up' 建立连接)\n",
                       1, r.out + r.err)) {
      return rc;
    }

    korvel::testing::FakePortal engine(tunnel::kSocketPath);
    if (!engine.ok()) return 2;
    engine.RouteJson("GET", "/health", {{"status", "ok"}});
    engine.Route("GET", "/status", {.body = R"({"connected": true, "registered": true, "version": "1.5.2",
      "agent": "Korvel CLI", "peers": {"3": {"siteId": 3, "name": "office", "connected": true,
      "lastSeen": "0001-01-01T00:00:00Z", "endpoint": "198.18.0.3:51820", "isRelay": false, "isLocal": true}}})"});
    r = RunCommand({"status"}, home);
    return Check(r.status == 0 && r.err.empty() &&
                     r.out == account +
                                  "AGENT       VERSION  STATUS\n"
                                  "Korvel CLI  1.5.2    Connected\n"
                                  "\n"
                                  "SITE    ENDPOINT          STATUS     LAST SEEN            CONNECTION\n"
                                  "office  198.18.0.3:51820  Connected  0001-01-01 00:00:00  Local\n",
                 3, r.out + r.err);
  });
}

}  // namespace
}  // namespace korvel::cli::cmd::testing
