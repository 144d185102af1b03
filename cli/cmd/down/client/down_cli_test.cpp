// `korvel down` as a user runs it, against a fake engine on the fixed socket.
#include <algorithm>

#include <gtest/gtest.h>

#include "cli/cmd/status/client/testing/program_world.h"
#include "cli/internal/tunnel/client.h"
#include "tests/fixtures/portal/fake_portal.h"

namespace korvel::cli::cmd::testing {
namespace {

int Exits(korvel::testing::FakePortal& engine) {
  auto r = engine.Requests();
  return static_cast<int>(std::count_if(r.begin(), r.end(), [](const auto& q) { return q.path == "/exit"; }));
}

TEST(DownCliTest, NoEngineOtherAgentAndOurs) {
  InEngineNamespace([] {
    TempHome home;
    auto r = RunCommand({"down"}, home);
    if (int rc = Check(r.status == 1 && r.out == "Error: no client is currently running\n" &&
                           r.err == "Error: no client is currently running\n",
                       1, r.out + r.err)) {
      return rc;
    }

    korvel::testing::FakePortal engine(tunnel::kSocketPath);
    if (!engine.ok()) return 2;
    engine.RouteJson("GET", "/health", {{"status", "ok"}});
    engine.RouteJson("GET", "/status", {{"agent", "Korvel Desktop"}, {"version", "3.1.0"}});
    r = RunCommand({"down"}, home);
    if (int rc = Check(r.status == 0 && Exits(engine) == 0 &&
                           r.err == "Client was not started by Korvel CLI (version: 3.1.0)\n" &&
                           r.out == "Only clients started by this CLI can be stopped using this command\n",
                       3, r.out + r.err)) {
      return rc;
    }

    // Ours: it answers twice more (down's own check and the first wait), then is gone.
    engine.Reset();
    engine.Route("GET", "/health", {.status = 200, .times = 2});
    engine.RouteJson("GET", "/status", {{"agent", "Korvel CLI"}, {"version", "1.5.2"}});
    engine.RouteJson("POST", "/exit", {{"status", "shutdown initiated"}});
    r = RunCommand({"down"}, home);
    return Check(r.status == 0 && Exits(engine) == 1 && r.out == "Client shutdown completed\n" && r.err.empty(), 4,
                 r.out + r.err);
  });
}

}  // namespace
}  // namespace korvel::cli::cmd::testing
