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
#include "tests/fixtures/paths/temp_dir.h"

namespace korvel::cli::cmd {
namespace {

namespace fs = std::filesystem;
using cmdline::Command;
using testing::RunKorvel;
using testing::TempHome;

void WriteFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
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
  EXPECT_TRUE(CommandHasAncestor(*(*root)->Find({"auth", "status"})->command, "auth"));
  EXPECT_FALSE(CommandHasAncestor(*(*root)->Find({"auth"})->command, "auth"));
}

class AuthContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "SUDO_USER"}) {
      if (const char* value = std::getenv(name)) saved_[name] = value;
      ::unsetenv(name);
    }
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    for (const char* name : {"HOME", "SUDO_USER"}) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  void WriteAccounts(const std::string& content) { WriteFile(KorvelDir(home_) + "/accounts.json", content); }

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
  config.session_cookie_name = "own_cookie";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAccounts(c.accounts);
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
            "failed to parse accounts file " + KorvelDir(home_) + "/accounts.json: unexpected end of JSON input");
}

TEST_F(AuthContextTest, TheConfigSubtreeNeverReadsTheAccountStore) {
  WriteAccounts("{");
  auto root = RootCommand(false);
  ASSERT_TRUE(root);
  auto show = (*root)->Find({"config", "show"});
  ASSERT_TRUE(show);
  Command& cmd = *show->command;
  cmd.SetContext(config::WithConfig(cmdline::CommandContext(), std::make_shared<config::Config>()));
  ASSERT_TRUE(MainCommandPreRun(cmd, {}));
  EXPECT_EQ(api::ClientFromContext(cmd.Context()), nullptr);
  EXPECT_FALSE(fs::exists(KorvelDir(home_) + "/logs"));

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
  EXPECT_EQ(result.out, "list\t查看已授权的网络资源与应用列表\n:4\n");
  EXPECT_EQ(result.err.find("new version"), std::string::npos) << result.err;

  auto script = RunKorvel({"completion", "bash"}, home);
  EXPECT_EQ(script.status, 0);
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
  home.WriteConfig(R"({"log_level": "debug"})");
  home.WriteCachedRelease("v9.0.0");
  // --parent-pid=0 ends the run function at once, after the pre-run.
  auto result = RunKorvel({"watchdog", "--parent-pid=0"}, home);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err.find("A new version is available"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("Starting update check"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("Skipping update check for \"watchdog\" command"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("--parent-pid is required"), std::string::npos) << result.err;
}

TEST(PreRunProgram, AnUnreadableAccountStoreStopsTheCommand) {
  TempHome home;
  WriteFile(KorvelDir(home) + "/accounts.json", "[1]");
  auto result = RunKorvel({"list"}, home);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Error: failed to parse accounts file " + KorvelDir(home) +
                            "/accounts.json: json: cannot unmarshal array into Go value of type "
                            "config.AccountStore\n");
}

TEST(PreRunProgram, AnEmptyNoticesFileIsOnlyLoggedAtDebugLevel) {
  TempHome home;
  home.WriteConfig(R"({"log_level": "debug", "disable_update_check": true})");
  WriteFile(KorvelDir(home) + "/notices.json", "");
  auto result = RunKorvel({"help"}, home);
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.err.find("Failed to show pending notices: parse notices state: unexpected end of JSON input"),
            std::string::npos)
      << result.err;
}

// Under sudo the runtime folders are made as the invoking user: the user's own
// come out theirs, and a configured log folder where only root may write is
// not made at all.
TEST(PreRunProgram, RuntimeFoldersUnderSudoAreMadeAsTheInvokingUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  constexpr uid_t kUser = 65534;
  TempHome home;
  const test_paths::TempDir root_only("korvel-root-only-");
  home.WriteConfig(R"({"disable_update_check": true, "log_file": ")" + root_only.Path("new/client.log") + R"("})");
  for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
    ASSERT_EQ(::lchown(entry.path().c_str(), kUser, kUser), 0);
  }
  ASSERT_EQ(::chown(home.path().c_str(), kUser, kUser), 0);

  auto result = RunKorvel({"help"}, home, {{"SUDO_UID", "65534"}, {"SUDO_GID", "65534"}});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_FALSE(fs::exists(root_only.Path("new")));
  EXPECT_NE(result.err.find("failed to create " + root_only.Path("new")), std::string::npos) << result.err;
  struct stat logs {};
  ASSERT_EQ(::stat((home.path() + "/.config/korvel").c_str(), &logs), 0);
  EXPECT_EQ(logs.st_uid, kUser);
}

}  // namespace
}  // namespace korvel::cli::cmd
