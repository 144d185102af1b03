// The rotating log file: sizes, backups, age, compression.
#include "engine/client/log_file.h"

#include <zlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "lib/fsutil/user_scratch_for_test.h"
#include "tests/fixtures/paths/temp_dir.h"

namespace korvel::engine::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LogFileTest : public ::testing::Test {
 protected:
  // Lists everything in the folder but the live file, sorted by name; since the times in names
  // have a fixed width, this puts backups oldest first.
  std::vector<std::string> Backups() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      std::string name = entry.path().filename().string();
      if (name != "engine.log") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string Read(const std::string& name) {
    std::ifstream file(dir_.Path(name));
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }

  test_paths::TempDir dir_{"korvel-logfile-"};
};

TEST(LogFileOptionsTest, NonPositiveSettingsTakeTheDefaults) {
  // Zero and a negative value both fail the > 0 tests, so the struct's own initial values stay.
  for (int unset : {0, -1}) {
    LogFileOptions options = LogFileOptionsFor(unset, unset, unset, false);
    EXPECT_EQ(options.max_size_bytes, 10u << 20);
    EXPECT_EQ(options.max_backups, 3);
    EXPECT_EQ(options.max_age, 24h * 7);
  }
  LogFileOptions set = LogFileOptionsFor(2, 5, 1, true);
  EXPECT_EQ(set.max_size_bytes, 2u << 20);
  EXPECT_EQ(set.max_backups, 5);
  EXPECT_EQ(set.max_age, 24h);
  EXPECT_TRUE(set.compress);
}

TEST_F(LogFileTest, RotatesAtTheSizeAndKeepsTheNewestBackups) {
  auto file = LogFile::Open(dir_.Path("engine.log"), {.max_size_bytes = 10, .max_backups = 2});
  ASSERT_TRUE(file) << file.error().What();
  // The first line goes into the empty file; each later one would make 14 bytes against a limit of
  // 10, so four rotations follow and pruning leaves the last two backups.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE((*file)->Write(fmt::format("line {}\n", i)));  // 7 bytes each
  EXPECT_EQ(Read("engine.log"), "line 4\n");
  auto backups = Backups();
  ASSERT_EQ(backups.size(), 2u);
  EXPECT_EQ(Read(backups[0]), "line 2\n");
  EXPECT_EQ(Read(backups[1]), "line 3\n");
  EXPECT_TRUE(backups[0].starts_with("engine-")) << backups[0];
  EXPECT_TRUE(backups[0].ends_with(".log")) << backups[0];
  // Checked after rotations, so this is the mode of the reopened file, not just of the first one.
  EXPECT_EQ(fs::status(dir_.Path("engine.log")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(LogFileTest, AppendsToAnExistingFile) {
  // Ten bytes are there before opening: "ab" makes exactly 12 and fits, "c" would make 13 and
  // rotates. A count started at zero would let "c" in.
  std::ofstream(dir_.Path("engine.log")) << "0123456789";
  auto file = LogFile::Open(dir_.Path("engine.log"), {.max_size_bytes = 12});
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->Write("ab"));
  EXPECT_EQ(Read("engine.log"), "0123456789ab");
  ASSERT_TRUE((*file)->Write("c"));
  EXPECT_EQ(Read("engine.log"), "c");
}

TEST_F(LogFileTest, OldBackupsGoAndKeptOnesAreCompressed) {
  // Within the count of 3 but far past the default seven days, so age alone removes it.
  std::ofstream(dir_.Path("engine-2001-01-01T00-00-00.000.log")) << "ancient\n";
  // Beyond the clock's range: not taken for a backup time.
  std::ofstream(dir_.Path("engine-2999-01-01T00-00-00.000.log")) << "far future\n";
  std::ofstream(dir_.Path("unrelated.txt")) << "stays\n";
  auto file = LogFile::Open(dir_.Path("engine.log"), {.max_size_bytes = 4, .max_backups = 3, .compress = true});
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->Write("one\n"));
  // Four bytes plus four exceed the limit of 4, so this write rotates "one" out and compresses it
  // before it returns.
  ASSERT_TRUE((*file)->Write("two\n"));
  auto backups = Backups();
  ASSERT_EQ(backups.size(), 3u) << ::testing::PrintToString(backups);
  EXPECT_TRUE(backups[0].ends_with(".log.gz")) << backups[0];
  EXPECT_EQ(backups[1], "engine-2999-01-01T00-00-00.000.log");
  EXPECT_EQ(backups[2], "unrelated.txt");

  gzFile gz = gzopen(dir_.Path(backups[0]).c_str(), "rb");
  ASSERT_NE(gz, nullptr);
  char buffer[16] = {};
  // gzread gives -1 on error; the check below then yields an empty string rather than a huge
  // length.
  int n = gzread(gz, buffer, sizeof buffer);
  gzclose(gz);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "one\n");
}

// The engine is root; the log lies in a folder of the user nobody.
TEST(UserLogFileTest, RootWritesReadsAndRemovesOnlyWhatTheUserCould) {
  using fsutil::testing::UserScratch;
  if (std::string reason = UserScratch::SkipReason(); !reason.empty()) GTEST_SKIP() << reason;
  UserScratch scratch;
  ASSERT_TRUE(scratch.ok());
  // Both links below point here; its unchanged text at the end shows that nothing was written
  // through them.
  const std::string victim = scratch.root_dir() + "/shadow";
  std::ofstream(victim) << "root:secret\n";
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const LogFileOptions as_user{.max_size_bytes = 4, .max_backups = 5, .compress = true,
                               .identity = UserScratch::User()};

  const std::string planted = scratch.user_dir() + "/engine.log";
  fs::create_symlink(victim, planted);
  auto refused = LogFile::Open(planted, as_user);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(),
            "failed to open log file " + planted + ": " + planted + " is a symbolic link");
  // A refused opening must not leave an empty file behind in root's folder.
  auto in_root_folder = LogFile::Open(scratch.root_dir() + "/engine.log", as_user);
  ASSERT_FALSE(in_root_folder);
  EXPECT_FALSE(fs::exists(scratch.root_dir() + "/engine.log"));

  // A shared sticky folder: root's backups stay, a backup name that is a
  // link to root's file is never read into a compressed copy.
  const std::string tmp = scratch.base() + "/tmp";
  fs::create_directory(tmp);
  // In a sticky folder a user may create files but remove or rename only their own, unless the
  // folder is theirs.
  fs::permissions(tmp, fs::perms::all | fs::perms::sticky_bit);
  std::ofstream(tmp + "/engine-2001-01-01T00-00-00.000.log") << "root's old backup\n";
  // This time lies within the clock's range and after the age cutoff, so pruning ranks the link
  // newest and tries to compress it rather than remove it.
  const std::string recent = "engine-2200-01-01T00-00-00.000.log";
  fs::create_symlink(victim, tmp + "/" + recent);
  auto file = LogFile::Open(tmp + "/engine.log", as_user);
  ASSERT_TRUE(file) << file.error().What();
  ASSERT_TRUE((*file)->Write("one\n"));
  ASSERT_TRUE((*file)->Write("two\n"));
  EXPECT_TRUE(fs::exists(tmp + "/engine-2001-01-01T00-00-00.000.log"));
  // Gzip opens its source before it creates the target, so a refused read leaves no .gz file.
  EXPECT_FALSE(fs::exists(tmp + "/" + recent + ".gz"));
  EXPECT_TRUE(fs::is_symlink(tmp + "/" + recent));
  EXPECT_EQ(read(victim), "root:secret\n");
  struct stat info {};
  // This is the file begun by the rotation, so the reopening too has to happen as the user.
  ASSERT_EQ(::stat((tmp + "/engine.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, UserScratch::kUid);
}

}  // namespace
}  // namespace korvel::engine::client
