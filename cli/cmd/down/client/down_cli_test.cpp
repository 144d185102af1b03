// `korvel down` as a user runs it, against a fake engine on the fixed socket.
#include <algorithm>
#include <iostream>

#include <gtest/gtest.h>

#include "cli/cmd/testing/program_world.h"
#include "cli/internal/tunnel/client.h"
#include "tests/fixtures/portal/fake_portal.h"
#include "tests/fixtures/tmux/tmux_session.h"

namespace korvel::cli::cmd::testing {
namespace {

int Exits(korvel::testing::FakePortal& engine) {
  auto r = engine.Requests();
  return static_cast<int>(std::count_if(r.begin(), r.end(), [](const auto& q) { return q.path == "/exit"; }));
}

using korvel::testing::ShellQuote;
using korvel::testing::TmuxSession;

std::string OnTerminal(const TempHome& home, const std::string& args) {
  return "env -i HOME=" + ShellQuote(home.path()) +
         " PATH=/usr/bin:/bin TERM=xterm-256color NO_COLOR=1 KORVEL_DISABLE_UPDATE_CHECK=1 " +
         ShellQuote(KorvelPath()) + " " + args;
}

TEST(DownCliTest, NoEngineAndOtherAgent) {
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
    if (int rc = Check(r.status == 1 && Exits(engine) == 0 &&
                           r.err == "Client was not started by Korvel CLI (version: 3.1.0)\n"
                                    "Error: the running client was not started by Korvel CLI\n" &&
                           r.out == "Only clients started by this CLI can be stopped using this command\n",
                       3, r.out + r.err)) {
      return rc;
    }

    return 0;
  });
}

// On a terminal, as the shut-down screen needs one.
TEST(DownCliTest, OurEngineStopsOrCtrlCLeavesIt) {
  if (!korvel::testing::HaveTmux()) GTEST_SKIP() << "tmux is not installed";
  InEngineNamespace([] {
    TempHome home;
    korvel::testing::FakePortal engine(tunnel::kSocketPath);
    if (!engine.ok()) return 1;
    engine.RouteJson("GET", "/status", {{"agent", "Korvel CLI"}, {"version", "1.5.2"}});
    engine.RouteJson("POST", "/exit", {{"status", "shutdown initiated"}});
    // Down's own check and the first of the screen's, then it is gone.
    engine.Route("GET", "/health", {.status = 200, .times = 2});
    {
      TmuxSession tmux(OnTerminal(home, "down"));
      if (int rc = Check(tmux.WaitFor("EXIT=0") && tmux.Screen().find("Client shutdown completed") != std::string::npos &&
                             Exits(engine) == 1,
                         2, tmux.Screen())) {
        return rc;
      }
    }

    engine.Route("GET", "/health", {.status = 200});  // it does not stop
    TmuxSession tmux(OnTerminal(home, "down"));
    // The screen, not the engine's record of the request: a Ctrl+C before
    // the reply arrives ends the request itself (status 130).
    if (int rc = Check(tmux.WaitFor("Shutting down client...") && Exits(engine) == 2, 3, tmux.Screen())) return rc;
    tmux.Keys("C-c");
    return Check(tmux.WaitFor("EXIT=0") &&
                     tmux.Screen().find("Client shutdown initiated: shutdown initiated") != std::string::npos,
                 4, tmux.Screen());
  });
}

}  // namespace
}  // namespace korvel::cli::cmd::testing
