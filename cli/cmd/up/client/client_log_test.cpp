#include "cli/cmd/up/client/client_log.h"

#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cli/cmd/up/client/engine_run.h"

namespace korvel::cli::cmd::up::client {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;

class ClientLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/korvel-client-log-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A file last modified at `when`.
  std::string Write(const std::string& name, LogClock::time_point when, const std::string& text = "x\n") {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    const time_t t = LogClock::to_time_t(when);
    utimbuf times{t, t};
    utime(path.c_str(), &times);
    return path;
  }

  std::string dir_;
};

// Noon, so a day back or forth never crosses a daylight-saving edge into the same day.
LogClock::time_point Noon() {
  std::tm day{};
  day.tm_year = 2026 - 1900;
  day.tm_mon = 5;
  day.tm_mday = 15;
  day.tm_hour = 12;
  day.tm_isdst = -1;
  return LogClock::from_time_t(std::mktime(&day));
}

TEST_F(ClientLogTest, YesterdaysFileIsRotatedAndOldRotationsGo) {
  const auto now = Noon();
  const std::string log = Write("client.log", now - hours(24), "yesterday\n");
  Write("client-2026-05-01.log", now - hours(24 * 45));
  Write("client-other.log", now - hours(24 * 31));
  Write("client-2026-06-01.log", now - hours(24 * 14));
  Write("notes.log", now - hours(24 * 90));
  fs::create_directory(dir_ + "/client-dir.log");

  ASSERT_TRUE(RotateLogFile(dir_, log, now));
  EXPECT_FALSE(fs::exists(log));
  std::ifstream rotated(dir_ + "/client-2026-06-14.log");
  std::string line;
  std::getline(rotated, line);
  EXPECT_EQ(line, "yesterday");
  EXPECT_FALSE(fs::exists(dir_ + "/client-2026-05-01.log"));
  EXPECT_FALSE(fs::exists(dir_ + "/client-other.log"));
  EXPECT_TRUE(fs::exists(dir_ + "/client-2026-06-01.log"));
  EXPECT_TRUE(fs::exists(dir_ + "/notes.log"));
  EXPECT_TRUE(fs::is_directory(dir_ + "/client-dir.log"));
}

TEST_F(ClientLogTest, TodaysOrMissingFileIsLeftAlone) {
  const auto now = Noon();
  const std::string log = Write("client.log", now - hours(1));
  Write("client-2026-01-01.log", now - hours(24 * 100));
  ASSERT_TRUE(RotateLogFile(dir_, log, now));
  EXPECT_TRUE(fs::exists(log));
  // No rotation, no clean-up.
  EXPECT_TRUE(fs::exists(dir_ + "/client-2026-01-01.log"));
  EXPECT_TRUE(RotateLogFile(dir_, dir_ + "/missing.log", now));
}

TEST_F(ClientLogTest, SetupAppendsAndSendsTheConsoleLoggerThere) {
  const std::string log = Write("client.log", LogClock::now(), "old line\n");
  ASSERT_TRUE(SetupLogFile(log));
  logger::Info("to the file");
  logger::Error("also to the file");
  PlainLog("plain line");
  logger::GetLogger().SetOutput(logger::NewFdWriter(STDOUT_FILENO), logger::NewFdWriter(STDERR_FILENO));
  SetPlainLogOutput(nullptr);
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(text.starts_with("old line\nto the file\nalso to the file\n")) << text;
  EXPECT_TRUE(text.ends_with(" plain line\n")) << text;
}

TEST_F(ClientLogTest, SetupFailsWhenTheFileCannotBeOpened) {
  Status opened = SetupLogFile(dir_ + "/no/such/folder/client.log");
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().What().starts_with("failed to open log file: ")) << opened.error().What();
}

TEST(EngineRunTest, UpstreamServersAreNormalised) {
  EXPECT_EQ(NormaliseUpstreamDNS({"9.9.9.9", " 1.1.1.1:5353 ", "   ", "[fd00::2]:53"}),
            (std::vector<std::string>{"9.9.9.9:53", "1.1.1.1:5353", "[fd00::2]:53"}));
}

}  // namespace
}  // namespace korvel::cli::cmd::up::client
