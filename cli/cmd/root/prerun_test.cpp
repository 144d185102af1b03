// The shared pre-run: which commands get what, the auth context, and what a
// user sees of notices and the update check.
#include "cli/cmd/root/prerun.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cli/cmd/root/root.h"
#include "cli/cmd/testing/run_korvel.h"
#include "cli/cmd/root/tree.h"
#include "cli/internal/api/client.h"
#include "cli/internal/config/accounts.h"
#include "cli/internal/config/context.h"
#include "lib/fsutil/atomic_file.h"
#include "tests/fixtures/paths/temp_dir.h"

namespace korvel::cli::cmd {
namespace {

namespace fs = std::filesystem;
using cmdline::Command;
using testing::RunKorvel;
using testing::TempHome;

// Tests the pre-run at two levels. The in-process tests call the predicates, InitAuthContext and
// MainCommandPreRun directly; where they read files, the AuthContextTest fixture points HOME of
// the test process at a temporary home. The PreRunProgram tests run the built program through
// RunKorvel with a TempHome and check exit status, output and the folders left behind. WriteFile
// puts down the state a test needs before the run; its 0600 mode matters because an account store
// that group or others may write is refused.
void WriteFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);  // as korvel makes its files
}

std::string KorvelDir(const TempHome& home) { return home.path() + "/.config/korvel"; }

TEST(PreRunCommands, WhoGetsTheAuthContextAndTheCompanionGuard) {
  auto root = RootCommand(false);
  ASSERT_TRUE(root);
  struct Case {
    std::vector<std::string> path;
    bool auth;
    bool companion_ready;
  };
  // The predicates go by the found command's Name() and its parents, not by the words typed.
  // `status` alone needs the companion, while `auth status` is exempt through its parent. The
  // `auth whoami` row holds only if Find leads to a command with an exempt name, since "whoami"
  // itself is not on the exempt list.
  const Case cases[] = {
      {{"config"}, false, false},        {{"config", "set"}, false, false}, {{"config", "show"}, false, false},
      {{"list"}, true, true},            {{"list", "apps"}, true, true},    {{"whoami"}, true, true},
      {{"auth", "status"}, true, false}, {{"auth", "whoami"}, true, false}, {{"status"}, true, true},
      {{"login"}, true, false},          {{"auth", "login"}, true, false},  {{"logout"}, true, false},
      {{"update"}, true, false},         {{"version"}, true, false},        {{"help"}, true, true},
      {{"__complete"}, true, true},      {{"up"}, true, true},
  };
  for (const Case& c : cases) {
    auto found = (*root)->Find(c.path);
    ASSERT_TRUE(found) << c.path.back();
    EXPECT_EQ(CommandNeedsAuthInit(*found->command), c.auth) << c.path.back();
    EXPECT_EQ(CommandNeedsCompanionReady(*found->command), c.companion_ready) << c.path.back();
  }
  // The walk starts at the parent, so `auth` does not count as its own ancestor.
  EXPECT_TRUE(CommandHasAncestor(*(*root)->Find({"auth", "status"})->command, "auth"));
  EXPECT_FALSE(CommandHasAncestor(*(*root)->Find({"auth"})->command, "auth"));
}

// For tests that run the pre-run's code inside the test process, where the environment is shared:
// HOME and SUDO_USER of whoever runs the tests must not reach that code, and must be back in place
// afterwards.
class AuthContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "SUDO_USER"}) {
      // The value is copied before unsetenv, which may invalidate the pointer from getenv. A
      // variable that was not set gets no entry.
      if (const char* value = std::getenv(name)) saved_[name] = value;
      ::unsetenv(name);
    }
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    // Both are cleared first, so that a variable without an entry in saved_ ends up unset again,
    // not left at the test's value.
    for (const char* name : {"HOME", "SUDO_USER"}) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  void WriteAccounts(const std::string& content) { WriteFile(KorvelDir(home_) + "/accounts.json", content); }

  // GoogleTest makes a new fixture object for each test, so no test sees another's files.
  TempHome home_;
  std::map<std::string, std::string> saved_;
};

TEST_F(AuthContextTest, TheClientFollowsTheActiveAccount) {
  struct Case {
    std::string name;
    std::string accounts;
    std::string base;
    std::string token;
  };
  const Case cases[] = {
      {"nobody logged in", "", "https://api", ""},
      {"active account", R"({"activeUserId":"u1","accounts":{"u1":{"host":"portal.example.com","sessionToken":"t1"}}})",
       "https://portal.example.com/api", "t1"},
      {"logged out account", R"({"activeUserId":"u1","accounts":{"u1":{"host":"portal.example.com"}}})",
       "https://api", ""},
      {"active id names nobody", R"({"activeUserId":"u9","accounts":{}})", "https://api", ""},
  };
  config::Config config;
  // The cookie name comes from the configuration, not from the account, so every case expects it,
  // with or without a login.
  config.session_cookie_name = "own_cookie";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAccounts(c.accounts);
    // Each case starts from an empty context; one that already held a client would be returned
    // before the rewritten accounts file was read.
    auto ctx = InitAuthContext(cmdline::CommandContext(), config);
    ASSERT_TRUE(ctx) << ctx.error().What();
    auto client = api::FromContext(*ctx);
    EXPECT_EQ(client->BaseURL, c.base);
    EXPECT_EQ(client->Session.SessionToken, c.token);
    EXPECT_EQ(client->Session.SessionCookieName, "own_cookie");
    EXPECT_EQ(config::AccountStoreFromContext(*ctx)->FilePath(), KorvelDir(home_) + "/accounts.json");

    // A context that has a client keeps it.
    auto again = InitAuthContext(*ctx, config);
    ASSERT_TRUE(again);
    EXPECT_EQ(api::FromContext(*again), client);
  }

  WriteAccounts("{");
  auto broken = InitAuthContext(cmdline::CommandContext(), config);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().What(),
            "failed to parse accounts file " + KorvelDir(home_) +
                "/accounts.json: line 1, column 2: expected a string key, found the end of the input; move it away "
                "and run 'korvel login' again");
}

TEST_F(AuthContextTest, TheConfigSubtreeNeverReadsTheAccountStore) {
  // The store is damaged on purpose: a pre-run that succeeds shows that it was not loaded.
  WriteAccounts("{");
  auto root = RootCommand(false);
  ASSERT_TRUE(root);
  auto show = (*root)->Find({"config", "show"});
  ASSERT_TRUE(show);
  Command& cmd = *show->command;
  // With a configuration already in the context, the pre-run skips LoadConfig.
  cmd.SetContext(config::WithConfig(cmdline::CommandContext(), std::make_shared<config::Config>()));
  ASSERT_TRUE(MainCommandPreRun(cmd, {}));
  EXPECT_EQ(api::ClientFromContext(cmd.Context()), nullptr);
  // Commands without auth return before EnsureRuntimeDirs. The check is on the logs folder because
  // WriteAccounts has already made its parent.
  EXPECT_FALSE(fs::exists(KorvelDir(home_) + "/logs"));

  // The counterpart: `list` reads the store, so the same file makes the pre-run return the error,
  // before the companion guard and the update check.
  auto list = (*root)->Find({"list"});
  list->command->SetContext(config::WithConfig(cmdline::CommandContext(), std::make_shared<config::Config>()));
  auto failed = MainCommandPreRun(*list->command, {});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().What().starts_with("failed to parse accounts file ")) << failed.error().What();
}

TEST(PreRunProgram, AnnouncesACachedNewerReleaseBeforeTheCommand) {
  TempHome home;
  home.WriteCachedRelease("v9.0.0");
  auto result = RunKorvel({"help"}, home);
  EXPECT_EQ(result.status, 0);
  // The announcement is split: the warning goes to standard error, the two info lines to standard
  // output. The empty info line gives the blank line between the hint and the help text below.
  EXPECT_EQ(result.err, "A new version is available: v9.0.0 (current: 1.5.2)\n");
  EXPECT_TRUE(result.out.starts_with("Run 'korvel update' to update to the latest version\n\nKorvel 命令行客户端"))
      << result.out;
  EXPECT_TRUE(fs::is_directory(KorvelDir(home) + "/logs"));
}

TEST(PreRunProgram, ShellCompletionGetsNoNoticeAndNoAnnouncement) {
  TempHome home;
  home.WriteCachedRelease("v9.0.0");
  auto result = RunKorvel({"__complete", "li"}, home);
  EXPECT_EQ(result.status, 0);
  // Compared as a whole, because the shell would take an additional line for a candidate.
  EXPECT_EQ(result.out, "list\t查看已授权的网络资源与应用列表\n:4\n");
  EXPECT_EQ(result.err.find("new version"), std::string::npos) << result.err;

  auto script = RunKorvel({"completion", "bash"}, home);
  EXPECT_EQ(script.status, 0);
  // Both parts of the announcement are looked for, the warning and the info hint, as either would
  // end up in the script.
  EXPECT_EQ(script.out.find("new version"), std::string::npos);
  EXPECT_EQ(script.out.find("korvel update"), std::string::npos);
}

TEST(PreRunProgram, UpdateCheckSwitchesAndDebugLines) {
  struct Case {
    std::string name;
    std::string config;
    std::vector<std::string> args;
    bool announced;
    std::string debug;  // expected on standard error, or empty
  };
  // The debug rows tell the two outcomes apart by the log line as well as by the announcement. The
  // first row has no debug level, so it leaves the log unchecked.
  const Case cases[] = {
      {"disabled by configuration", R"({"disable_update_check": true})", {"help"}, false, ""},
      {"debug level", R"({"log_level": "debug"})", {"help"}, true, "Starting update check for \"help\" command"},
      {"debug level, disabled", R"({"log_level": "debug", "disable_update_check": true})", {"help"}, false,
       "Update check disabled by configuration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    if (!c.config.empty()) home.WriteConfig(c.config);
    home.WriteCachedRelease("v9.0.0");
    auto result = RunKorvel(c.args, home);
    EXPECT_EQ(result.status, 0);
    // Comparing two booleans checks both directions: the announcement must appear when expected
    // and be absent otherwise.
    EXPECT_EQ(result.err.find("A new version is available") != std::string::npos, c.announced) << result.err;
    if (!c.debug.empty()) {
      EXPECT_NE(result.err.find(c.debug), std::string::npos) << result.err;
    }
    // The runtime folders are made whether the check runs or not.
    EXPECT_TRUE(fs::is_directory(KorvelDir(home) + "/logs"));
  }
}

// The engine starts the watchdog with none of the user's KORVEL_ settings:
// whatever they turned off, the helper checks nothing.
TEST(PreRunProgram, TheWatchdogHelperChecksForNoUpdate) {
  TempHome home;
  // The debug level makes the skip line visible, so the test can tell a skipped check from one
  // that merely announced nothing.
  home.WriteConfig(R"({"log_level": "debug"})");
  home.WriteCachedRelease("v9.0.0");
  // --parent-pid=0 ends the run function at once, after the pre-run.
  auto result = RunKorvel({"watchdog", "--parent-pid=0"}, home);
  // The failure is the run function's own, for the missing parent, and not the pre-run's; the last
  // check below confirms it by the message.
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err.find("A new version is available"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("Starting update check"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("Skipping update check for \"watchdog\" command"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("--parent-pid is required"), std::string::npos) << result.err;
}

// A damaged store stops the commands that read it, login included (the file
// may hold other accounts and their device credentials: it is the user's to
// move away, not login's to write over), and says how to get out. The
// commands that never read it name it and run.
TEST(PreRunProgram, ADamagedAccountStoreStopsOnlyTheCommandsThatReadIt) {
  TempHome home;
  const std::string accounts = KorvelDir(home) + "/accounts.json";
  // Valid JSON of the wrong shape: the parser accepts it, and the store fails on finding an array
  // where it wants an object.
  WriteFile(accounts, "[1]");
  const std::string error = "failed to parse accounts file " + accounts +
                            ": expected an object, found an array; move it away and run 'korvel login' again";
  // Without the update check standard error holds nothing but the store's message and can be
  // compared exactly.
  const std::map<std::string, std::string> env = {{"KORVEL_DISABLE_UPDATE_CHECK", "1"}};
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list"}, {"login", "--token", "pat", "https://portal.example"}, {"whoami"}}) {
    SCOPED_TRACE(args.front());
    auto result = RunKorvel(args, home, env);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error: " + error + "\n");
  }
  EXPECT_EQ(fsutil::ReadFile(accounts).value_or(""), "[1]") << "the file is left as it was";

  auto version = RunKorvel({"version"}, home, env);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "1.5.2\n");
  // The same text as above but without "Error: ", since here it is logged as a warning and the
  // command goes on.
  EXPECT_EQ(version.err, error + "\n");
  auto help = RunKorvel({"help"}, home, env);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, error + "\n");

  // Does what the message advises. A store that does not exist is no error, so login gets past the
  // pre-run.
  fs::rename(accounts, accounts + ".bak");
  auto login = RunKorvel({"login", "--token", "pat", "https://portal.example"}, home, env);
  EXPECT_EQ(login.status, 0) << "the way out works: " << login.err;
}

// It holds the session tokens and where each is sent: a file that others
// may write is refused as the obfuscation key file is, until it is made the
// user's alone.
TEST(PreRunProgram, AnAccountStoreOthersMayWriteIsRefused) {
  TempHome home;
  const std::string accounts = KorvelDir(home) + "/accounts.json";
  // The content is valid, so only the file's mode can be the reason for a refusal.
  WriteFile(accounts, R"({"activeUserId": "", "accounts": {}})");
  const std::map<std::string, std::string> env = {{"KORVEL_DISABLE_UPDATE_CHECK", "1"}};
  // 0666 lets group and others write, 0620 the group alone; either is enough. A failure's trace
  // shows them in decimal, as 438 and 400.
  for (mode_t mode : {0666, 0620}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(accounts.c_str(), mode), 0);
    const std::string error =
        "accounts file " + accounts + " must not be writable by group or others (chmod 600 " + accounts + ")";
    auto whoami = RunKorvel({"whoami"}, home, env);
    EXPECT_EQ(whoami.status, 1);
    EXPECT_EQ(whoami.err, "Error: " + error + "\n");
    auto version = RunKorvel({"version"}, home, env);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.err, error + "\n");
  }
  // Now the store loads, and whoami fails for another reason: the active user id is empty, which
  // the pre-run lets pass and the command itself reports.
  ASSERT_EQ(::chmod(accounts.c_str(), 0600), 0);
  auto whoami = RunKorvel({"whoami"}, home, env);
  EXPECT_EQ(whoami.status, 1);
  EXPECT_EQ(whoami.err, "Error: not logged in\n");
}

// A token cut after half of a surrogate pair loads (the half reads as U+FFFD);
// an account store that does not parse never shows the text it holds.
TEST(PreRunProgram, AccountStoreErrorsNeverShowTheSessionToken) {
  // The raw strings keep their backslashes, so JSON escapes reach the file as written. The control
  // character row is an ordinary literal, so that the byte itself lands in the file.
  struct Case {
    std::string token_json;
    std::string err;  // list's error, or empty when the store loads
  } cases[] = {
      {R"("SECRETSECRET\ud800")", ""},
      {R"("SECRETSECRET\ud800\u0041")", ""},
      {"\"SECRETSECRET\x01\"", "line 1, column 90: expected a string character, found a control character"},
      {R"(["SECRETSECRET"])", "accounts.1.sessionToken: expected a string, found an array"},
  };
  const std::map<std::string, std::string> env = {{"KORVEL_DISABLE_UPDATE_CHECK", "1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token_json);
    TempHome home;
    // The text before the token is 76 characters long, the opening quote is column 77 and
    // SECRETSECRET fills 78 to 89, which puts the control character at column 90.
    WriteFile(KorvelDir(home) + "/accounts.json",
              R"({"activeUserId":"1","accounts":{"1":{"userId":"1","host":"h","sessionToken":)" + c.token_json + "}}}");
    // help only names a store it cannot load, as a warning.
    auto help = RunKorvel({"help"}, home, env);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err.find("SECRET"), std::string::npos) << help.err;
    // Standard error must be silent exactly when the store loads; this also catches a warning
    // about a token that should be accepted.
    EXPECT_EQ(help.err.empty(), c.err.empty()) << help.err;
    // A store that loads gives `list` no load error to compare.
    if (c.err.empty()) continue;
    auto list = RunKorvel({"list"}, home, env);
    EXPECT_EQ(list.status, 1);
    EXPECT_EQ(list.err, "Error: failed to parse accounts file " + KorvelDir(home) + "/accounts.json: " + c.err +
                            "; move it away and run 'korvel login' again\n");
  }
}

TEST(PreRunProgram, AnEmptyNoticesFileIsOnlyLoggedAtDebugLevel) {
  TempHome home;
  // At debug level the failure to show notices becomes visible; the command itself still ends with
  // status 0.
  home.WriteConfig(R"({"log_level": "debug", "disable_update_check": true})");
  WriteFile(KorvelDir(home) + "/notices.json", "");
  auto result = RunKorvel({"help"}, home);
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.err.find("Failed to show pending notices: parse notices state: line 1, column 1: expected a value, found the end of the input"),
            std::string::npos)
      << result.err;
}

// Under sudo the runtime folders are made as the invoking user: the user's own
// come out theirs, and a configured log folder where only root may write is
// not made at all.
TEST(PreRunProgram, RuntimeFoldersUnderSudoAreMadeAsTheInvokingUser) {
  // Only root may give files to another user and have the program act as that user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  constexpr uid_t kUser = 65534;
  TempHome home;
  const test_paths::TempDir root_only("korvel-root-only-");
  // The folder "new" does not exist yet, so the pre-run has to try to create it inside a directory
  // that this root process made and does not hand over.
  home.WriteConfig(R"({"disable_update_check": true, "log_file": ")" + root_only.Path("new/client.log") + R"("})");
  for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
    ASSERT_EQ(::lchown(entry.path().c_str(), kUser, kUser), 0);
  }
  // The recursive iterator yields what is inside the home but not the home itself, so that needs a
  // call of its own.
  ASSERT_EQ(::chown(home.path().c_str(), kUser, kUser), 0);

  // The ids repeat kUser as text; they must stay the same number, or the program acts as a user
  // who does not own the home.
  auto result = RunKorvel({"help"}, home, {{"SUDO_UID", "65534"}, {"SUDO_GID", "65534"}});
  EXPECT_EQ(result.status, 0) << result.err;
  // The folder would exist if it had been created with root's own rights. The failure is only a
  // warning, so the status above stays 0.
  EXPECT_FALSE(fs::exists(root_only.Path("new")));
  EXPECT_NE(result.err.find("failed to create " + root_only.Path("new")), std::string::npos) << result.err;
  struct stat logs {};
  ASSERT_EQ(::stat((home.path() + "/.config/korvel").c_str(), &logs), 0);
  EXPECT_EQ(logs.st_uid, kUser);
}

}  // namespace
}  // namespace korvel::cli::cmd
