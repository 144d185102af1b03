// config.json and accounts.json as the built program reads them: a link to
// the null device is an empty file, a device is never opened, under sudo
// the files are read with the invoking user's rights, a wait for another
// command's lock is said, and a command that read the accounts before
// another saved them keeps that one's change.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "cli/cmd/testing/program_world.h"
#include "cli/cmd/testing/reply_server.h"
#include "cli/cmd/testing/run_korvel.h"
#include "cli/internal/config/accounts.h"
#include "lib/fsutil/unique_fd.h"
#include "tests/fixtures/namespace/private_mounts.h"
#include "tests/fixtures/paths/temp_dir.h"

namespace korvel::cli::config {
namespace {

namespace fs = std::filesystem;
using cmd::testing::RunKorvel;
using cmd::testing::TempHome;

const std::map<std::string, std::string> kEnv = {{"KORVEL_DISABLE_UPDATE_CHECK", "1"}};

std::string KorvelDir(const TempHome& home) {
  const std::string dir = home.path() + "/.config/korvel";
  fs::create_directories(dir);
  return dir;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Waits until the run's standard error holds text, while it runs.
bool WaitForErr(cmd::testing::StartedRun& run, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (run.Err().find(text) == std::string::npos) {
    auto ended = run.child.Wait(std::chrono::milliseconds(10));
    if (!ended || ended->has_value() || std::chrono::steady_clock::now() > deadline) return false;
  }
  return true;
}

// The run's exit status once it ends (-1 when it does not within a minute).
int WaitForEnd(cmd::testing::StartedRun& run) {
  auto ended = run.child.Wait(std::chrono::seconds(60));
  if (!ended || !ended->has_value()) return -1;
  return (*ended)->code;
}

TEST(ConfigFilesCliTest, LinksToTheNullDeviceReadAsEmptyFiles) {
  TempHome home;
  const std::string dir = KorvelDir(home);
  fs::create_symlink("/dev/null", dir + "/config.json");
  fs::create_symlink("/dev/null", dir + "/accounts.json");
  auto shown = RunKorvel({"config", "show"}, home, kEnv);
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find(R"("log_level": "info")"), std::string::npos) << shown.out;
  auto who = RunKorvel({"whoami"}, home, kEnv);
  EXPECT_EQ(who.status, 1);
  EXPECT_NE(who.err.find("Error: not logged in"), std::string::npos) << who.err;
}

TEST(ConfigFilesCliTest, ADeviceBehindTheConfigIsNeverOpened) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a device node";
  TempHome home;
  // A node of our own, so that the watch sees no one else's opens.
  const std::string node = home.path() + "/zero";
  ASSERT_EQ(::mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 5)), 0);
  const std::string config = KorvelDir(home) + "/config.json";
  fs::create_symlink(node, config);
  fsutil::UniqueFd watch(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ASSERT_TRUE(watch);
  ASSERT_GE(inotify_add_watch(watch.get(), node.c_str(), IN_OPEN), 0);
  auto shown = RunKorvel({"config", "show"}, home, kEnv);
  EXPECT_EQ(shown.status, 1);
  EXPECT_EQ(shown.err, "read " + config + ": not a regular file\n");
  char events[4096];
  EXPECT_LT(::read(watch.get(), events, sizeof events), 0) << "the device was opened";
}

TEST(ConfigFilesCliTest, UnderSudoTheInvokersRightsApply) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempHome home;
  const std::string dir = KorvelDir(home);
  ::chmod(home.path().c_str(), 0755);
  ASSERT_EQ(::chown((home.path() + "/.config").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  // Only root may read the target of the user's link.
  test_paths::TempDir root_only("korvel-root-only-");
  ::chmod(root_only.path().c_str(), 0755);
  const std::string target = root_only.Write("settings.json", R"({"log_level": "debug"})", test_paths::kOwnerOnly);
  fs::create_symlink(target, dir + "/config.json");

  std::map<std::string, std::string> sudo = kEnv;
  sudo.insert({{"SUDO_UID", "65534"}, {"SUDO_GID", "65534"}});
  auto refused = RunKorvel({"config", "show"}, home, sudo);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "open " + dir + "/config.json: permission denied\n");
  EXPECT_EQ(refused.out, "");

  ::chmod(target.c_str(), 0644);
  auto readable = RunKorvel({"config", "show"}, home, sudo);
  EXPECT_EQ(readable.status, 0) << readable.err;
  EXPECT_NE(readable.out.find(R"("log_level": "debug")"), std::string::npos) << readable.out;
}

// Each '<' is stored as \u003c: two values of 120 000 of them make a file
// that the next load would refuse, which would stop every later command.
TEST(ConfigFilesCliTest, ASaveTheNextLoadWouldRefuseKeepsTheOldFile) {
  TempHome home;
  const std::string config = KorvelDir(home) + "/config.json";
  const std::string angles(120000, '<');
  auto first = RunKorvel({"config", "set", "up.upstream_dns", angles}, home, kEnv);
  ASSERT_EQ(first.status, 0) << first.err;
  std::ifstream saved_stream(config, std::ios::binary);
  const std::string saved{std::istreambuf_iterator<char>(saved_stream), std::istreambuf_iterator<char>()};

  auto refused = RunKorvel({"config", "set", "session_cookie_name", angles}, home, kEnv);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error: write " + config + ": file would be larger than 1 MiB\n");
  std::ifstream kept_stream(config, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept_stream), std::istreambuf_iterator<char>()), saved);
  for (const auto& entry : fs::directory_iterator(KorvelDir(home))) {
    EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << "a temporary file is left: " << entry.path();
  }
  auto after = RunKorvel({"config", "show"}, home, kEnv);
  EXPECT_EQ(after.status, 0) << after.err;
}

// Each `config set` reads the file, changes its key and writes the file
// back: six of them at once keep all six keys, as six in a row do.
TEST(ConfigFilesCliTest, ConfigSetsAtOnceKeepEveryChange) {
  const std::pair<std::string, nlohmann::json> sets[] = {
      {"log_level", "debug"},          {"disable_companion_mode", true}, {"up.tunnel_dns", false},
      {"up.upstream_dns", "10.0.0.53"}, {"up.override_dns", true},        {"session_cookie_name", "sid"},
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempHome home;
    std::vector<cmd::testing::ProcessResult> results(std::size(sets));
    {
      std::vector<std::jthread> runs;
      for (std::size_t i = 0; i < std::size(sets); ++i) {
        const auto& [key, value] = sets[i];
        const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
        runs.emplace_back([&, i, key, text] { results[i] = RunKorvel({"config", "set", key, text}, home, kEnv); });
      }
    }
    for (const auto& r : results) EXPECT_EQ(r.status, 0) << r.err;
    std::ifstream in(KorvelDir(home) + "/config.json");
    const nlohmann::json saved = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(saved.is_object());
    for (const auto& [key, value] : sets) {
      const bool up = key.starts_with("up.");
      const nlohmann::json& holder = up ? saved.value("up", nlohmann::json::object()) : saved;
      const std::string name = up ? key.substr(3) : key;
      EXPECT_EQ(holder.value(name, nlohmann::json()), key == "up.upstream_dns" ? nlohmann::json::array({value}) : value)
          << key << " was lost: " << saved.dump();
    }
  }
}

// A command that finds another one holding the lock of the file it changes
// says so at once, naming the file, once however long it waits, and goes on
// when the lock goes.
TEST(ConfigFilesCliTest, AWaitForAnotherCommandsLockIsSaidOnceAtItsStart) {
  struct Case {
    std::string file;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"accounts.json", {"login", "--token", "pat-1", "https://portal.example"}},
      {"config.json", {"config", "set", "log_level", "debug"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempHome home;
    const std::string file = KorvelDir(home) + "/" + c.file;
    // Held as another korvel command holds it: an flock on the lock file.
    fsutil::UniqueFd held(::open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(held);
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    auto run = cmd::testing::Start(cmd::testing::KorvelPath(), c.args, home, kEnv);
    ASSERT_TRUE(run) << run.error().What();
    const std::string warning = "Another korvel command is changing " + file + "; waiting for it to finish\n";
    ASSERT_TRUE(WaitForErr(*run, warning)) << run->Err();
    held.Reset();
    EXPECT_EQ(WaitForEnd(*run), 0) << run->Err();
    EXPECT_EQ(run->Err(), warning);
    EXPECT_NE(ReadText(file).find(c.file == "config.json" ? "debug" : "pat-1"), std::string::npos);
  }
}

// Readable by others the store gives its session tokens away: it is still
// used, with one warning a process that says how to mend it, though a save
// reads it twice; the save leaves it the user's alone, and then nothing is
// said.
TEST(ConfigFilesCliTest, AnAccountsFileOthersMayReadIsUsedWithOneWarning) {
  for (const mode_t mode : {0604, 0640}) {
    SCOPED_TRACE(mode);
    TempHome home;
    const std::string accounts = KorvelDir(home) + "/accounts.json";
    std::ofstream(accounts) << R"({"activeUserId": "", "accounts": {}})";
    ASSERT_EQ(::chmod(accounts.c_str(), mode), 0);
    const std::string warning = "accounts file " + accounts +
                                " can be read by group or others, and it holds your session tokens: chmod 600 " +
                                accounts + "\n";
    auto version = RunKorvel({"version"}, home, kEnv);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.err, warning);
    auto login = RunKorvel({"login", "--token", "pat-1", "https://portal.example"}, home, kEnv);
    EXPECT_EQ(login.status, 0) << login.err;
    EXPECT_EQ(login.err, warning);
    EXPECT_EQ(ModeOf(accounts), 0600u);
    auto after = RunKorvel({"version"}, home, kEnv);
    EXPECT_EQ(after.status, 0);
    EXPECT_EQ(after.err, "");
  }
}

// `up` reads the accounts before it asks the portal for the device's
// credentials, and saves them after: a login or a logout in between stays,
// and the credentials of the old session are not stored. Here the portal
// holds up's requests until the other command has saved.
TEST(ConfigFilesCliTest, AnUpThatReadTheAccountsBeforeALoginOrLogoutKeepsIt) {
  struct Case {
    std::string name;
    std::string token;  // the session left after the other command
  };
  for (const Case& c : {Case{"login", "pat-2"}, Case{"logout", ""}}) {
    SCOPED_TRACE(c.name);
    // /run holds the engine's socket and /etc the device's fingerprint.
    auto outcome = korvel::testing::RunWithPrivateMounts({.tmpfs_run = true, .overlays = {"/etc"}}, [&] {
      using cmd::testing::Check;
      TempHome home;
      cmd::testing::ReplyServer portal(R"({"code": 0, "data": {"clientId": 42}})",
                                       cmd::testing::ReplyServer::Mode::kHeld);
      if (!portal.ok()) return 10;
      auto first = RunKorvel({"login", "--token", "pat-1", portal.base_url()}, home, kEnv);
      if (int rc = Check(first.status == 0, 11, first.err)) return rc;
      auto up = cmd::testing::Start(cmd::testing::KorvelPath(), {"up", "--silent"}, home, kEnv);
      if (int rc = Check(up.has_value() && portal.WaitAsked(std::chrono::seconds(60)), 12, "up asked nothing")) {
        return rc;
      }
      const std::string path = KorvelDir(home) + "/accounts.json";
      if (c.name == "login") {
        // A token login asks no portal, so it runs while up's request is held.
        auto again = RunKorvel({"login", "--token", "pat-2", portal.base_url()}, home, kEnv);
        if (int rc = Check(again.status == 0, 13, again.err)) return rc;
      } else {
        // As logout stores its end (its portal request would wait behind up's).
        auto store = LoadAccountStoreFromFile(path);
        if (int rc = Check(store && store->Deactivate("token_user"), 13, "logout")) return rc;
      }
      portal.Answer();
      const int status = WaitForEnd(*up);
      if (int rc = Check(status == 1, 14, "up: " + std::to_string(status) + "\n" + up->Err())) return rc;
      const std::string refused = "Failed to save accounts to store: the session of account token_user changed "
                                  "while this command ran (a login or logout meanwhile); its device credentials were "
                                  "not stored\n";
      if (int rc = Check(up->Err().find(refused) != std::string::npos, 15, up->Err())) return rc;
      const nlohmann::json saved = nlohmann::json::parse(ReadText(path), nullptr, false);
      const nlohmann::json& account = saved["accounts"]["token_user"];
      if (int rc = Check(account.value("sessionToken", "?") == c.token && !account.contains("deviceCredentials") &&
                             saved.value("activeUserId", "?") == (c.token.empty() ? "" : "token_user"),
                         16, saved.dump())) {
        return rc;
      }
      // After a logout no account can be made active again without a login.
      if (c.token.empty()) {
        auto switched = RunKorvel({"switch"}, home, kEnv);
        if (int rc = Check(switched.status == 1 && switched.err.find("当前未登录任何账号") != std::string::npos, 17,
                           switched.err)) {
          return rc;
        }
      }
      return 0;
    });
    if (!outcome.skip_reason.empty()) GTEST_SKIP() << outcome.skip_reason;
    EXPECT_EQ(outcome.exit_code, 0);
  }
}

}  // namespace
}  // namespace korvel::cli::config
