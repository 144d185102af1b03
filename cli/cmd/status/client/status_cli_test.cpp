// `korvel status` as a user runs it, against a fake engine on the fixed socket.
#include <gtest/gtest.h>

#include "cli/cmd/testing/program_world.h"
#include "cli/internal/tunnel/client.h"
#include "lib/json/json.h"
#include "tests/fixtures/portal/fake_portal.h"

namespace korvel::cli::cmd::testing {
namespace {

// Under --json the account line is written to standard error.
const std::string kNoAccount = "账号: 未登录 (可运行 'korvel login' 登录)\n";

// Under `ulimit -s 1024` an engine record nested as deep as the parser allows
// is copied, converted and written without a crash, and a deeper one is refused.
TEST(StatusCliTest, DeepNetworkSettingsNeitherCrashOnASmallStackNorPassTheCap) {
  InEngineNamespace([] {
    auto nested = [](std::size_t levels) {
      std::string text;
      for (std::size_t i = 0; i < levels; ++i) text += R"({"x":)";
      return text + "1" + std::string(levels, '}');
    };
    TempHome home;
    korvel::testing::FakePortal engine(tunnel::kSocketPath);
    if (!engine.ok()) return 1;
    engine.RouteJson("GET", "/health", {{"status", "ok"}});
    const std::map<std::string, std::string> env = {{"KORVEL_DISABLE_UPDATE_CHECK", "1"}};
    engine.Route("GET", "/status", {.body = R"({"connected": true, "networkSettings": )" +
                                            nested(json::kMaxNestingDepth - 1) + "}"});
    auto within = RunKorvelWithStack(1 << 20, {"status", "--json"}, home, env);
    std::size_t levels = 0;
    for (auto at = within.out.find(R"("x": )"); at != std::string::npos; at = within.out.find(R"("x": )", at + 1)) {
      ++levels;
    }
    if (int rc = Check(within.status == 0 && within.err == kNoAccount && levels == json::kMaxNestingDepth - 1, 2,
                       within.err + within.out.substr(0, 300))) {
      return rc;
    }

    engine.Route("GET", "/status", {.body = R"({"connected": true, "networkSettings": )" + nested(5000) + "}"});
    auto deeper = RunKorvelWithStack(1 << 20, {"status", "--json"}, home, env);
    return Check(deeper.status == 1 &&
                     deeper.err.find("expected at most 128 levels of nesting, found more\n") != std::string::npos,
                 3, deeper.err);
  });
}

TEST(StatusCliTest, AccountAndEngine) {
  InEngineNamespace([] {
    TempHome home;
    WriteActiveAccount(home, "ann@example.com", "https://portal.example.com");
    const std::string account = "账号: ann@example.com @ https://portal.example.com\n";
    const std::string no_tunnel = "隧道: 未建立网络连接 (可运行 'sudo korvel up' 建立连接)\n";
    auto r = RunCommand({"status"}, home);
    if (int rc = Check(r.status == 0 && r.out == account + no_tunnel && r.err.empty(), 1, r.out + r.err)) return rc;
    // No JSON to print: standard output stays empty for the program reading
    // it, and the status says there was none.
    r = RunCommand({"status", "--json"}, home);
    if (int rc = Check(r.status == 1 && r.out.empty() &&
                           r.err == account + no_tunnel + "Error: no client is currently running\n",
                       4, r.out + r.err)) {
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

// Under --json standard output is the JSON alone, for a program to read; the
// account line and the announcement of a newer release go to standard error,
// where a terminal still shows them.
TEST(StatusCliTest, UnderJsonStandardOutputIsTheJsonAlone) {
  InEngineNamespace([] {
    TempHome home;
    WriteActiveAccount(home, "ann@example.com", "https://portal.example.com");
    home.WriteCachedRelease("v9.0.0");
    korvel::testing::FakePortal engine(tunnel::kSocketPath);
    if (!engine.ok()) return 1;
    engine.RouteJson("GET", "/health", {{"status", "ok"}});
    engine.Route("GET", "/status", {.body = R"({"connected": true, "registered": true, "agent": "Korvel CLI"})"});
    engine.Route("GET", "/routing/rules", {.body = R"({"mode": "full"})"});
    engine.Route("GET", "/diagnose", {.body = R"({"overallStatus": "pass", "summary": "ok", "items": []})"});
    const std::string announced =
        "A new version is available: v9.0.0 (current: 1.5.2)\n"
        "Run 'korvel update' to update to the latest version\n\n";
    const std::string account = "账号: ann@example.com @ https://portal.example.com\n";
    struct Case {
      std::vector<std::string> args;
      std::string err;
      std::string member;
    } cases[] = {
        {{"status", "--json"}, announced + account, "agent"},
        {{"route", "--json"}, announced, "mode"},
        {{"diag", "--json"}, announced, "overallStatus"},
    };
    int code = 10;
    for (const Case& c : cases) {
      auto r = RunKorvel(c.args, home);
      const auto parsed = nlohmann::json::parse(r.out, nullptr, false);
      if (int rc = Check(r.status == 0 && parsed.is_object() && parsed.contains(c.member) && r.err == c.err, code++,
                         c.args.front() + ": " + r.out + r.err)) {
        return rc;
      }
    }
    // Without --json the lines are the report's first lines.
    auto table = RunKorvel({"status"}, home);
    const std::string warned = "A new version is available: v9.0.0 (current: 1.5.2)\n";
    return Check(table.status == 0 && table.err == warned &&
                     table.out.starts_with("Run 'korvel update' to update to the latest version\n\n" + account +
                                           "AGENT"),
                 code, table.out + table.err);
  });
}

// The engine writes its times in its own zone: a date shows on that zone's
// clock whatever the viewer's TZ, --json writes the times back as they came,
// and a valid far-off year is read, not refused.
TEST(StatusCliTest, LastSeenInTheZoneTheRecordCarries) {
  InEngineNamespace([] {
    TempHome home;
    korvel::testing::FakePortal engine(tunnel::kSocketPath);
    if (!engine.ok()) return 2;
    engine.RouteJson("GET", "/health", {{"status", "ok"}});
    const std::string peers = R"("peers": {"3": {"siteId": 3, "name": "office", "connected": false,
      "lastSeen": "2025-06-15T06:00:00+08:00", "endpoint": "198.18.0.3:51820", "isRelay": false, "isLocal": true}})";
    engine.Route("GET", "/status",
                 {.body = R"({"connected": true, "registered": true, "version": "1.5.2", "agent": "Korvel CLI", )" +
                          peers + "}"});
    int code = 10;
    for (const std::string zone : {"UTC", "America/St_Johns"}) {
      auto table = RunCommand({"status"}, home, {{"TZ", zone}});
      if (int rc = Check(table.status == 0 && table.err.empty() &&
                             table.out.find("office  198.18.0.3:51820  Disconnected  2025-06-15 06:00:00  Local\n") !=
                                 std::string::npos,
                         code++, zone + ": " + table.out + table.err)) {
        return rc;
      }
      auto json = RunCommand({"status", "--json"}, home, {{"TZ", zone}});
      if (int rc = Check(json.status == 0 && json.err == kNoAccount &&
                             json.out.find(R"("lastSeen": "2025-06-15T06:00:00+08:00")") != std::string::npos,
                         code++, zone + ": " + json.out + json.err)) {
        return rc;
      }
    }

    engine.Route("GET", "/status",
                 {.body = R"({"connected": true, "registered": true, "agent": "Korvel CLI", )" + peers +
                          R"(, "exitNode": {"connected": true, "lastSeen": "9999-12-31T23:59:59Z"}})"});
    auto far = RunCommand({"status", "--json"}, home, {{"TZ", "UTC"}});
    if (int rc = Check(far.status == 0 && far.err == kNoAccount &&
                           far.out.find(R"("lastSeen": "9999-12-31T23:59:59Z")") != std::string::npos,
                       code++, far.out + far.err)) {
      return rc;
    }
    // A time in the future (a clock ahead of ours) reads as the present, not
    // as a negative age.
    auto table = RunCommand({"status"}, home, {{"TZ", "UTC"}});
    const std::string row =
        "Korvel Server" + std::string(20, ' ') + "Connected     0s ago" + std::string(15, ' ') + "Direct\n";
    return Check(table.status == 0 && table.err.empty() && table.out.find(row) != std::string::npos, code,
                 table.out + table.err);
  });
}

}  // namespace
}  // namespace korvel::cli::cmd::testing
