// The rotating log file: sizes, backups, age, compression.
#include "engine/client/log_file.h"

#include <zlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace korvel::engine::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/korvel-logfile-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> Backups() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      std::string name = entry.path().filename().string();
      if (name != "engine.log") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string Read(const std::string& name) {
    std::ifstream file(dir_ + "/" + name);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }

  std::string dir_;
};

TEST(LogFileOptionsTest, NonPositiveSettingsTakeTheDefaults) {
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
  auto file = LogFile::Open(dir_ + "/engine.log", {.max_size_bytes = 10, .max_backups = 2});
  ASSERT_TRUE(file) << file.error().What();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE((*file)->Write(fmt::format("line {}\n", i)));  // 7 bytes each
  EXPECT_EQ(Read("engine.log"), "line 4\n");
  auto backups = Backups();
  ASSERT_EQ(backups.size(), 2u);
  EXPECT_EQ(Read(backups[0]), "line 2\n");
  EXPECT_EQ(Read(backups[1]), "line 3\n");
  EXPECT_TRUE(backups[0].starts_with("engine-")) << backups[0];
  EXPECT_TRUE(backups[0].ends_with(".log")) << backups[0];
  EXPECT_EQ(fs::status(dir_ + "/engine.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(LogFileTest, AppendsToAnExistingFile) {
  std::ofstream(dir_ + "/engine.log") << "0123456789";
  auto file = LogFile::Open(dir_ + "/engine.log", {.max_size_bytes = 12});
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->Write("ab"));
  EXPECT_EQ(Read("engine.log"), "0123456789ab");
  ASSERT_TRUE((*file)->Write("c"));
  EXPECT_EQ(Read("engine.log"), "c");
}

TEST_F(LogFileTest, OldBackupsGoAndKeptOnesAreCompressed) {
  std::ofstream(dir_ + "/engine-2001-01-01T00-00-00.000.log") << "ancient\n";
  std::ofstream(dir_ + "/unrelated.txt") << "stays\n";
  auto file = LogFile::Open(dir_ + "/engine.log", {.max_size_bytes = 4, .max_backups = 3, .compress = true});
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->Write("one\n"));
  ASSERT_TRUE((*file)->Write("two\n"));
  auto backups = Backups();
  ASSERT_EQ(backups.size(), 2u) << ::testing::PrintToString(backups);
  EXPECT_TRUE(backups[0].ends_with(".log.gz")) << backups[0];
  EXPECT_EQ(backups[1], "unrelated.txt");

  gzFile gz = gzopen((dir_ + "/" + backups[0]).c_str(), "rb");
  ASSERT_NE(gz, nullptr);
  char buffer[16] = {};
  int n = gzread(gz, buffer, sizeof buffer);
  gzclose(gz);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "one\n");
}

}  // namespace
}  // namespace korvel::engine::client
