// A server's message in an error line, as a user meets it: the portal's and
// the engine's texts carry line feeds of their own, which must not start
// lines that look like the program's.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "cli/cmd/testing/program_world.h"
#include "cli/internal/tunnel/client.h"
#include "tests/fixtures/portal/fake_portal.h"

namespace korvel::cli::cmd::testing {
namespace {

using korvel::testing::FakePortal;

constexpr char kForged[] = "refused\nforged: ok";
constexpr char kShown[] = "refused\\x0aforged: ok";

std::string Refusal() { return nlohmann::json{{"code", 500}, {"message", kForged}}.dump(); }

TEST(ServerMessagesCliTest, ALineFeedInAServersMessageShowsEscaped) {
  InEngineNamespace([] {
    TempHome home;
    FakePortal portal;
    if (!portal.ok()) return 2;
    for (const char* path : {"/api/app/my-apps", "/api/user/profile"}) portal.Route("GET", path, {.body = Refusal()});
    for (const char* path : {"/api/ssh/sign-key", "/api/blueprint/apply"}) {
      portal.Route("POST", path, {.body = Refusal()});
    }
    portal.Route("GET", "/healthz", {.status = 200});
    WriteActiveAccount(home, "ann@example.com", portal.base_url());
    std::ofstream(home.path() + "/blueprint.yaml") << "kind: site\n";

    FakePortal engine(tunnel::kSocketPath);
    if (!engine.ok()) return 3;
    engine.RouteJson("GET", "/health", {{"status", "ok"}});
    engine.Route("GET", "/routing/rules", {.status = 500, .body = std::string(kForged) + "\n"});
    engine.Route("POST", "/jit-connect", {.status = 400, .body = std::string(kForged) + "\n"});
    engine.Route("GET", "/diagnose", {.body = nlohmann::json{{"overallStatus", "fail"}, {"summary", kForged}}.dump()});

    // A browser that follows the login address, for the browser login.
    const std::string browser = home.path() + "/browser.sh";
    std::ofstream(browser) << "#!/bin/sh\nexec curl -sS -L -o /dev/null \"$1\"\n";
    chmod(browser.c_str(), 0755);
    const std::map<std::string, std::string> env = {{"BROWSER", browser}, {"NO_COLOR", "1"}};

    struct Case {
      std::vector<std::string> args;
      nlohmann::json login;  // the browser login's script, when not null
    };
    const Case cases[] = {
        {{"list"}, nullptr},
        {{"list", "apps"}, nullptr},
        {{"whoami"}, nullptr},
        {{"ssh", "db"}, nullptr},
        {{"ssh", "sign", "db", "--key-file", home.path() + "/key"}, nullptr},
        {{"apply", "-f", home.path() + "/blueprint.yaml"}, nullptr},
        {{"route"}, nullptr},
        {{"diag"}, nullptr},
        // The portal's redirect names the refusal, or the exchange refuses.
        {{"login", portal.base_url()}, {{"redirect", {{"error", kForged}}}}},
        {{"login", portal.base_url()}, nlohmann::json::object()},
    };
    int code = 10;
    int failed = 0;  // every case is reported, the first failure's code returned
    for (const Case& c : cases) {
      if (!c.login.is_null()) {
        portal.ScriptLogin(c.login);
        portal.Route("POST", "/api/auth/client/exchange-token", {.body = Refusal()});
      }
      auto r = RunCommand(c.args, home, env);
      std::string command;
      for (const std::string& arg : c.args) command += " " + arg;
      const std::string shown = r.out + r.err;
      const int rc = Check(shown.find(kShown) != std::string::npos && shown.find("\nforged") == std::string::npos,
                           code++, command + ":\n" + shown);
      if (failed == 0) failed = rc;
    }
    return failed;
  });
}

}  // namespace
}  // namespace korvel::cli::cmd::testing
