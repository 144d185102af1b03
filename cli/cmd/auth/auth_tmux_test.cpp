// The prompts of login and logout on a real terminal: tmux runs korvel,
// types into it and reads the screen back.
#include <filesystem>
#include <fstream>
#include <iostream>

#include <gtest/gtest.h>

#include "cli/cmd/testing/run_korvel.h"
#include "tests/fixtures/namespace/private_mounts.h"
#include "tests/fixtures/portal/fake_portal.h"
#include "tests/fixtures/tmux/tmux_session.h"

namespace korvel::cli::cmd::auth {
namespace {

namespace fs = std::filesystem;
using cmd::testing::TempHome;
using korvel::testing::ShellQuote;
using korvel::testing::TmuxSession;

// Must run before korvel starts, so that it finds the account store in place. The file ends up
// readable and writable by its owner only.
void WriteAccounts(const TempHome& home, const nlohmann::json& store) {
  fs::create_directories(home.path() + "/.config/korvel");
  std::ofstream(home.path() + "/.config/korvel/accounts.json") << store.dump();
  fs::permissions(home.path() + "/.config/korvel/accounts.json", fs::perms::owner_read | fs::perms::owner_write);
}

// With exceptions off, a missing or malformed file gives a discarded value instead of a parse
// exception.
nlohmann::json ReadAccounts(const TempHome& home) {
  std::ifstream in(home.path() + "/.config/korvel/accounts.json");
  return nlohmann::json::parse(in, nullptr, false);
}

// korvel with a clean environment: the temporary HOME, no update check.
std::string Korvel(const TempHome& home, const std::string& args) {
  // env -i drops the variables of whoever runs the tests. The home and program paths are quoted,
  // but args goes in as it is, so a caller must quote anything special in it.
  return "env -i HOME=" + ShellQuote(home.path()) +
         " PATH=/usr/bin:/bin TERM=xterm-256color NO_COLOR=1 KORVEL_DISABLE_UPDATE_CHECK=1 " +
         ShellQuote(cmd::testing::KorvelPath()) + " " + args;
}

class AuthTmuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (!korvel::testing::HaveTmux()) GTEST_SKIP() << "tmux is not installed";
  }
};

TEST_F(AuthTmuxTest, EndpointFormStartsWithTheActiveHost) {
  TempHome home;
  WriteAccounts(home, {{"activeUserId", "1"},
                       {"accounts", {{"1", {{"userId", "1"}, {"host", "http://old.example"}, {"sessionToken", "t"}}}}}});
  // The token is given on the command line, which leaves only the endpoint to ask for.
  TmuxSession tmux(Korvel(home, "login --token pat-1"));
  ASSERT_TRUE(tmux.WaitFor("请输入 Korvel 访问入口地址 (Entry URL)")) << tmux.Screen();
  ASSERT_TRUE(tmux.WaitFor("> http://old.example")) << tmux.Screen();
  // Clears the prefilled host; the typed text would otherwise be added to it.
  tmux.Keys("C-u");
  // The -l flag makes tmux send the text literally instead of looking up key names.
  tmux.Keys("-l portal.example.com/api");
  tmux.Keys("Enter");
  ASSERT_TRUE(tmux.WaitFor("EXIT=0")) << tmux.Screen();
  EXPECT_NE(tmux.Screen().find("✓ 凭据保存成功！当前目标网关: https://portal.example.com"), std::string::npos)
      << tmux.Screen();
  EXPECT_EQ(ReadAccounts(home)["accounts"]["token_user"]["host"], "https://portal.example.com");
}

TEST_F(AuthTmuxTest, EscAbortsTheEndpointForm) {
  TempHome home;
  TmuxSession tmux(Korvel(home, "login"));
  ASSERT_TRUE(tmux.WaitFor("> 例如: https://portal.example.com 或 http://192.168.1.10:3000")) << tmux.Screen();
  tmux.Keys("Escape");
  ASSERT_TRUE(tmux.WaitFor("EXIT=1")) << tmux.Screen();
  EXPECT_NE(tmux.Screen().find("Error: user aborted"), std::string::npos) << tmux.Screen();
  // An aborted form must leave nothing behind, not even an empty store.
  EXPECT_FALSE(fs::exists(home.path() + "/.config/korvel/accounts.json"));
}

// The engine's socket is the fixed system path, so this runs in a private
// mount namespace with its own /run.
TEST_F(AuthTmuxTest, LogoutConfirmDefaultsToNo) {
  // The body reports through its return value: 0 for success, 10 to 16 for the step that failed.
  // The outer test checks that number, so a new step needs a code of its own.
  auto outcome = korvel::testing::RunWithPrivateMounts({}, [] {
    korvel::testing::FakePortal engine("/run/korvel.sock");
    korvel::testing::FakePortal portal;
    if (!engine.ok() || !portal.ok()) return 10;
    engine.Route("GET", "/health", {.status = 200});
    engine.RouteJson("GET", "/status", {{"agent", "Korvel CLI"}});
    engine.RouteJson("POST", "/exit", {{"status", "ok"}});
    portal.RouteJson("POST", "/api/auth/logout", {{"code", 0}});
    TempHome home;
    // The account's host is the fake portal's address, so the portal must be up before the store
    // is written.
    WriteAccounts(home, {{"activeUserId", "7"},
                         {"accounts",
                          {{"7", {{"userId", "7"}, {"host", portal.base_url()}, {"name", "Ann"}, {"sessionToken", "s"}}}}}});
    auto exits = [&] {
      // One list is kept in r so that begin and end belong to the same container; each call
      // fetches the requests anew.
      auto r = engine.Requests();
      return std::count_if(r.begin(), r.end(), [](const auto& q) { return q.path == "/exit"; });
    };
    {
      TmuxSession tmux(Korvel(home, "logout"));
      if (!tmux.WaitFor("A client is currently running. Logging out will disconnect it.") ||
          !tmux.WaitFor("Do you want to continue?")) {
        std::cerr << tmux.Screen();
        return 11;
      }
      // Enter without moving takes the preselected answer, which must be No.
      tmux.Keys("Enter");
      if (!tmux.WaitFor("EXIT=1") || tmux.Screen().find("logout cancelled") == std::string::npos) {
        std::cerr << tmux.Screen();
        return 12;
      }
    }
    // Declining must have no effect: no exit request sent to the engine and account 7 still
    // active.
    if (exits() != 0 || ReadAccounts(home)["activeUserId"] != "7") return 13;
    {
      // The engine looks alive for two health checks and gone after that, which lets the second
      // logout see it stop.
      engine.Route("GET", "/health", {.status = 200, .times = 2});  // stops once asked
      engine.Route("GET", "/health", {.status = 404});
      TmuxSession tmux(Korvel(home, "logout"));
      if (!tmux.WaitFor("Do you want to continue?")) return 14;
      // Moves from the default No to Yes.
      tmux.Keys("Left");
      tmux.Keys("Enter");
      if (!tmux.WaitFor("EXIT=0") || tmux.Screen().find("Logged out of Korvel account Ann") == std::string::npos) {
        std::cerr << tmux.Screen();
        return 15;
      }
    }
    // The count covers both runs, so 1 means that only the confirmed logout asked the engine to
    // exit. The active user is then an empty string.
    if (exits() != 1 || ReadAccounts(home)["activeUserId"] != "") return 16;
    return 0;
  });
  // Checked before the exit code, since a machine that cannot set up the private mounts should
  // skip the test, not fail it.
  if (!outcome.skip_reason.empty()) GTEST_SKIP() << outcome.skip_reason;
  EXPECT_EQ(outcome.exit_code, 0);
}

}  // namespace
}  // namespace korvel::cli::cmd::auth
