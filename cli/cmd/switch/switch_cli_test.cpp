// `korvel switch` as a user runs it: three accounts on two fake portals, the
// selection form on a real terminal (tmux) and the flag completions. Each
// test runs in a private mount namespace so that no engine of the host is
// ever asked to stop.
#include <filesystem>
#include <fstream>
#include <iostream>

#include <gtest/gtest.h>

#include "cli/cmd/testing/reply_server.h"
#include "cli/cmd/testing/run_korvel.h"
#include "cli/internal/config/accounts.h"
#include "tests/fixtures/namespace/private_mounts.h"
#include "tests/fixtures/portal/fake_portal.h"
#include "tests/fixtures/tmux/tmux_session.h"

namespace korvel::cli::cmd::switchcmd {
namespace {

namespace fs = std::filesystem;
using cmd::testing::TempHome;
using korvel::testing::FakePortal;
using korvel::testing::ShellQuote;
using korvel::testing::TmuxSession;

struct World {
  FakePortal one, two;
  TempHome home;

  World() {
    for (FakePortal* portal : {&one, &two}) {
      portal->Route("GET", "/healthz", {.status = 200});
      // The profile has an id but no names, so switch has none to store after the change.
      portal->RouteJson("GET", "/api/user/profile", {{"code", 0}, {"data", {{"id", 1}}}});
    }
    auto account = [](const std::string& id, const std::string& host, const std::string& email) {
      return nlohmann::json{{"userId", id}, {"host", host}, {"email", email}, {"sessionToken", "token-" + id}};
    };
    nlohmann::json store = {{"activeUserId", "1"},
                            {"accounts",
                             {{"1", account("1", one.base_url(), "ann@example.com")},
                              {"2", account("2", two.base_url(), "bob@example.com")},
                              {"3", account("3", two.base_url(), "ann@example.com")},
                              {"4", nlohmann::json{{"userId", "4"}, {"host", one.base_url()},
                                                   {"email", "gone@example.com"}, {"sessionToken", ""}}}}}};
    fs::create_directories(home.path() + "/.config/korvel");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its permissions are set.
    std::ofstream(home.path() + "/.config/korvel/accounts.json") << store.dump();
    fs::permissions(home.path() + "/.config/korvel/accounts.json", fs::perms::owner_read | fs::perms::owner_write);
  }
  // To be checked before a World is used; the tests return 10 when a portal did not start.
  bool ok() const { return one.ok() && two.ok(); }
  // Reads the active id from the file, so the tests see what was saved and not what the command
  // claims. A missing or broken file does not throw: the parser gives a value that is no object,
  // and the text "<unreadable>" equals no id.
  std::string Active() const {
    std::ifstream in(home.path() + "/.config/korvel/accounts.json");
    auto store = nlohmann::json::parse(in, nullptr, false);
    return store.is_object() ? store.value("activeUserId", "") : "<unreadable>";
  }
  // Colours are off because the output is compared as plain text.
  cmd::testing::ProcessResult Run(const std::vector<std::string>& args) const {
    return cmd::testing::RunKorvel(args, home, {{"KORVEL_DISABLE_UPDATE_CHECK", "1"}, {"NO_COLOR", "1"}});
  }
  // The command line for a tmux session. env -i starts from an empty environment, so HOME and the
  // other settings have to be named here. The home and program paths are quoted, args is not: it
  // is pasted in as shell text.
  std::string InTmux(const std::string& args) const {
    return "env -i HOME=" + ShellQuote(home.path()) +
           " PATH=/usr/bin:/bin TERM=xterm-256color NO_COLOR=1 KORVEL_DISABLE_UPDATE_CHECK=1 " +
           ShellQuote(cmd::testing::KorvelPath()) + " " + args;
  }
};

// Runs body in a private mount namespace; its failures are reported by exit code.
void InPrivateMounts(const std::function<int()>& body) {
  auto outcome = korvel::testing::RunWithPrivateMounts({}, body);
  // The skip returns from this helper alone, so a test that has statements after the call goes on
  // to run them.
  if (!outcome.skip_reason.empty()) GTEST_SKIP() << outcome.skip_reason;
  EXPECT_EQ(outcome.exit_code, 0);
}

// Lets a body stop at the first failed step: 0 means go on, any other value becomes the exit code.
// The code must therefore not be 0 and should be unique within its test, since it tells which step
// failed; the details go to stderr.
int Check(bool ok, int code, const std::string& what) {
  if (ok) return 0;
  std::cerr << what << "\n";
  return code;
}

// The steps build on each other, as each run starts from the account that the one before saved:
// from 1 to 3, then 2, then back to 1.
TEST(SwitchCliTest, MovesBetweenAccountsOnTwoPortals) {
  InPrivateMounts([] {
    World w;
    if (!w.ok()) return 10;
    auto r = w.Run({"switch", "--account", "ann@example.com", "--host", w.two.base_url()});
    if (int rc = Check(r.status == 0 && w.Active() == "3", 11, r.out + r.err)) return rc;
    if (int rc = Check(r.out == "成功切换至活跃账号: ann@example.com @ " + w.two.base_url() + "\n", 12, r.out)) return rc;
    r = w.Run({"switch", "-a", "bob@example.com"});
    if (int rc = Check(r.status == 0 && w.Active() == "2", 13, r.out + r.err)) return rc;
    r = w.Run({"switch", "--host", w.one.base_url()});  // one logged-in account there: no form
    if (int rc = Check(r.status == 0 && w.Active() == "1", 14, r.out + r.err)) return rc;
    // The message appears twice because SwitchMain prints it and returns it too, and the returned
    // error is printed once more outside it.
    r = w.Run({"switch", "-a", "gone@example.com"});
    return Check(r.status == 1 && r.err == "Error: 未找到匹配该条件的账号\nError: 未找到匹配该条件的账号\n", 15, r.err);
  });
}

TEST(SwitchCliTest, CompletesEmailsAndHostsOfLoggedInAccounts) {
  InPrivateMounts([] {
    World w;
    if (!w.ok()) return 10;
    auto r = w.Run({"__complete", "switch", "--account", ""});
    // Candidates in no fixed order, then the directive (no file names).
    const bool emails = r.out.find("ann@example.com\n") != std::string::npos &&
                        r.out.find("bob@example.com\n") != std::string::npos &&
                        r.out.find("gone@") == std::string::npos && r.out.ends_with(":4\n") &&
                        r.out.find("ann@example.com") == r.out.rfind("ann@example.com");
    if (int rc = Check(emails, 11, r.out + r.err)) return rc;
    r = w.Run({"__complete", "switch", "--host", w.two.base_url().substr(0, 10)});
    return Check(r.out.find(w.two.base_url() + "\n") != std::string::npos, 12, r.out + r.err);
  });
}

// Three sessions in a row, where the active account saved by one is the start of the next. The
// file is read after a session's block has ended, and the exit code is awaited on the screen
// before that.
TEST(SwitchCliTest, SelectionFormWithArrowsAndFilter) {
  if (!korvel::testing::HaveTmux()) GTEST_SKIP() << "tmux is not installed";
  InPrivateMounts([] {
    World w;
    if (!w.ok()) return 10;
    {
      TmuxSession tmux(w.InTmux("switch"));
      if (!tmux.WaitFor("请选择要切换的活跃账号")) return Check(false, 11, tmux.Screen());
      // The logged-out account must not be offered. The form is already on the screen at this
      // point, so its absence means something.
      if (tmux.Screen().find("gone@example.com") != std::string::npos) return Check(false, 12, tmux.Screen());
      tmux.Keys("Down");  // accounts are listed by user id: 1, 2, 3
      tmux.Keys("Enter");
      if (!tmux.WaitFor("EXIT=0")) return Check(false, 13, tmux.Screen());
      if (tmux.Screen().find("成功切换至活跃账号: bob@example.com @ " + w.two.base_url()) == std::string::npos) {
        return Check(false, 14, tmux.Screen());
      }
    }
    if (w.Active() != "2") return 15;
    {
      TmuxSession tmux(w.InTmux("switch"));
      if (!tmux.WaitFor("请选择要切换的活跃账号")) return Check(false, 16, tmux.Screen());
      // Opens the filter. The text that follows is sent with tmux's -l, which types it literally
      // and does not look for key names in it. It includes the host, since the e-mail alone would
      // leave accounts 1 and 3 in the list.
      tmux.Keys("/");
      tmux.Keys("-l " + ShellQuote("ann@example.com @ " + w.two.base_url()));
      tmux.Keys("Enter");
      if (!tmux.WaitFor("EXIT=0")) return Check(false, 17, tmux.Screen());
    }
    if (w.Active() != "3") return 18;
    {
      TmuxSession tmux(w.InTmux("switch"));
      if (!tmux.WaitFor("请选择要切换的活跃账号")) return Check(false, 19, tmux.Screen());
      // Leaving the form is an error with exit code 1, and the check at the end shows that account
      // 3 from the second session is still active.
      tmux.Keys("Escape");
      if (!tmux.WaitFor("EXIT=1")) return Check(false, 20, tmux.Screen());
      if (tmux.Screen().find("Error: 选择账号失败: 选择账号表单运行失败: user aborted") == std::string::npos) {
        return Check(false, 21, tmux.Screen());
      }
    }
    return w.Active() == "3" ? 0 : 22;
  });
}

// switch saves the account it chose, then asks the portal for the user's
// names and saves them: a login or a logout that another command saved in
// between stays, and only the names are added. Here the portal holds
// switch's requests until the other command has saved.
TEST(SwitchCliTest, TheNamesFromThePortalKeepALoginOrLogoutSavedMeanwhile) {
  // The token is both the choice of the round and the value expected in the file at the end:
  // "pat-2" is a login saved meanwhile, the empty text a logout.
  for (const std::string token : {"pat-2", ""}) {
    SCOPED_TRACE(token.empty() ? "logout" : "login");
    InPrivateMounts([&] {
      TempHome home;
      const std::map<std::string, std::string> env = {{"KORVEL_DISABLE_UPDATE_CHECK", "1"}, {"NO_COLOR", "1"}};
      cmd::testing::ReplyServer portal(R"({"code": 0, "data": {"id": 1, "username": "bee", "fullname": "Bee"}})",
                                       cmd::testing::ReplyServer::Mode::kHeld);
      if (!portal.ok()) return 10;
      // Stores the one account, under the id token_user, that the rest of the test works on. Being
      // the only one, it is taken by switch without a form.
      auto login = cmd::testing::RunKorvel({"login", "--token", "pat-1", portal.base_url()}, home, env);
      if (int rc = Check(login.status == 0, 11, login.err)) return rc;
      // Started without waiting for its end, since it will hang on the held reply until the portal
      // answers.
      auto run = cmd::testing::Start(cmd::testing::KorvelPath(), {"switch"}, home, env);
      // The first request goes out after switch has saved its choice. Once it has arrived,
      // whatever is saved next falls between switch's two saves, which is the case under test.
      // Without this wait the other command could finish before switch has even read the file.
      if (int rc = Check(run.has_value() && portal.WaitAsked(std::chrono::seconds(60)), 12, "switch asked nothing")) {
        return rc;
      }
      const std::string path = home.path() + "/.config/korvel/accounts.json";
      if (!token.empty()) {
        // A token login asks no portal, so it runs while switch's request is held.
        auto again = cmd::testing::RunKorvel({"login", "--token", token, portal.base_url()}, home, env);
        if (int rc = Check(again.status == 0, 13, again.err)) return rc;
      } else {
        // As logout stores its end (its portal request would wait behind switch's).
        auto store = config::LoadAccountStoreFromFile(path);
        // Changes the same file from the test itself, without running the program.
        if (int rc = Check(store && store->Deactivate("token_user"), 13, "logout")) return rc;
      }
      // Must come after the other save; switch now gets its replies and stores the names.
      portal.Answer();
      auto ended = run->child.Wait(std::chrono::seconds(60));
      if (int rc = Check(ended && ended->has_value() && (*ended)->code == 0, 14, run->Out() + run->Err())) return rc;
      std::ifstream in(path);
      const nlohmann::json saved = nlohmann::json::parse(in, nullptr, false);
      const nlohmann::json& account = saved["accounts"]["token_user"];
      // The defaults differ on purpose: after a logout the empty text is the right value for the
      // token and the active id, so a missing member reads as "?" and fails. The names must have
      // arrived in both rounds, which shows that switch's second save did happen and yet kept the
      // other's token and active id.
      return Check(account.value("sessionToken", "?") == token && account.value("username", "") == "bee" &&
                       account.value("name", "") == "Bee" &&
                       saved.value("activeUserId", "?") == (token.empty() ? "" : "token_user"),
                   15, saved.dump());
    });
  }
}

}  // namespace
}  // namespace korvel::cli::cmd::switchcmd
