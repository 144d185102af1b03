// config.json and accounts.json as the built program reads them: a link to
// the null device is an empty file, a device is never opened, and under sudo
// the files are read with the invoking user's rights.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "cli/cmd/testing/run_korvel.h"
#include "lib/fsutil/unique_fd.h"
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

}  // namespace
}  // namespace korvel::cli::config
