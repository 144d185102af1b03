// Output that never arrives, as a user meets it: standard output on a full
// disk (/dev/full) fails the command with a write error, whether the command
// wrote through std::cout or through the console logger.
#include <gtest/gtest.h>

#include "cli/cmd/testing/program_world.h"
#include "cli/internal/tunnel/client.h"
#include "tests/fixtures/portal/fake_portal.h"

namespace korvel::cli::cmd::testing {
namespace {

using korvel::testing::FakePortal;

// korvel with args, its standard output on /dev/full.
ProcessResult RunIntoAFullDisk(const std::vector<std::string>& args, const TempHome& home) {
  std::vector<std::string> shell = {"-c", "exec \"$KORVEL\" \"$@\" >/dev/full", "sh"};
  shell.insert(shell.end(), args.begin(), args.end());
  return Run("/bin/sh", shell, home, {{"KORVEL", KorvelPath()}, {"KORVEL_DISABLE_UPDATE_CHECK", "1"}});
}

TEST(WriteErrorsCliTest, AFullDiskFailsTheCommand) {
  InEngineNamespace([] {
    TempHome home;
    FakePortal portal;
    if (!portal.ok()) return 2;
    portal.Route("GET", "/api/app/my-apps", {.body = R"({"code":0,"data":{"list":[],"privateResources":[
        {"name":"DB","mode":"host","alias":"db.corp","aliasAddress":"100.90.128.2"}]}})"});
    WriteActiveAccount(home, "ann@example.com", portal.base_url());
    const std::string kError = "Error: failed to write to standard output";

    // No engine: status writes its two lines through the logger alone.
    auto logged = RunIntoAFullDisk({"status"}, home);
    if (int rc = Check(logged.status == 1 && logged.err == kError + ": no space left on device\n", 3,
                       std::to_string(logged.status) + " " + logged.err)) {
      return rc;
    }

    FakePortal engine(tunnel::kSocketPath);
    if (!engine.ok()) return 4;
    engine.RouteJson("GET", "/health", {{"status", "ok"}});
    engine.Route("GET", "/status", {.body = R"({"connected": true, "registered": true, "agent": "Korvel CLI"})"});
    engine.Route("GET", "/routing/rules", {.body = R"({"mode": "full"})"});
    const std::vector<std::vector<std::string>> commands = {
        {"status", "--json"}, {"status"}, {"route", "--json"}, {"list"}, {"config", "show"}, {"--help"},
    };
    // Under --json the account line is written to standard error, before the failure.
    const std::string account = "账号: ann@example.com @ " + portal.base_url() + "\n";
    int code = 10;
    for (const auto& args : commands) {
      auto r = RunIntoAFullDisk(args, home);
      const std::string what = args.front() + (args.size() > 1 ? " " + args[1] : "") + ": status " +
                               std::to_string(r.status) + ", " + r.err;
      const std::string before = args == std::vector<std::string>{"status", "--json"} ? account : "";
      if (int rc = Check(r.status == 1 && r.err.starts_with(before + kError) &&
                             r.err.find('\n', before.size()) == r.err.size() - 1,
                         code++, what)) {
        return rc;
      }
    }
    // The same commands with somewhere to write still succeed.
    for (const auto& args : commands) {
      auto r = RunCommand(args, home);
      if (int rc = Check(r.status == 0 && !r.out.empty(), code++, args.front() + ": " + r.err)) return rc;
    }
    return 0;
  });
}

}  // namespace
}  // namespace korvel::cli::cmd::testing
