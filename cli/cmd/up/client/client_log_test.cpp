/*
 * Exercises rotation, clean-up and setup of the client log on real files in temporary folders, and
 * the normalising of upstream DNS servers. The rotation tests set modification times relative to a
 * fixed noon that they also pass as the current time, so the day arithmetic does not depend on
 * when they run. ClientLogTest works as the test's own user, while UserLogTest needs a second user
 * and may be skipped. SetupLogFile redirects process-wide loggers, so tests in which it succeeds
 * put the outputs back before they read the log.
 */
#include "cli/cmd/up/client/client_log.h"

#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "cli/cmd/up/client/engine_run.h"
#include "lib/fsutil/user_scratch_for_test.h"
#include "tests/fixtures/paths/temp_dir.h"

namespace korvel::cli::cmd::up::client {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using fsutil::testing::UserScratch;

fsutil::FileIdentity Own() { return {.uid = geteuid(), .gid = getegid(), .groups = {}}; }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A file last modified at `when`.
std::string WriteAt(const std::string& path, LogClock::time_point when, const std::string& text = "x\n") {
  // The temporary stream closes at the end of this statement; a later flush would overwrite the
  // time set below.
  std::ofstream(path) << text;
  const time_t t = LogClock::to_time_t(when);
  utimbuf times{t, t};
  utime(path.c_str(), &times);
  return path;
}

class ClientLogTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, LogClock::time_point when, const std::string& text = "x\n") {
    return WriteAt(dir_.Path(name), when, text);
  }
  fsutil::UserFolder Folder() { return std::move(*fsutil::UserFolder::Open(dir_.path(), Own())); }

  test_paths::TempDir dir_{"korvel-client-log-"};
};

// Noon, so a day back or forth never crosses a daylight-saving edge into the same day.
LogClock::time_point Noon() {
  std::tm day{};
  // tm counts years from 1900 and months from 0, so this is 15 June 2026.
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
  // This one goes: its name fits and 45 days is past the limit of 30. The 14-day-old file below
  // fits too but is young enough, while client-other.log and notes.log are past the limit and stay
  // for their names alone.
  Write("client-2026-05-01.log", now - hours(24 * 45));
  Write("client-other.log", now - hours(24 * 31));
  Write("client-2026-06-01.log", now - hours(24 * 14));
  Write("notes.log", now - hours(24 * 90));
  fs::create_directory(dir_.Path("client-dir.log"));

  // The month is one digit short, so the name does not match despite the file's 45 days.
  Write("client-2026-4-01.log", now - hours(24 * 45));
  ASSERT_TRUE(RotateLogFile(Folder(), "client.log", now));
  EXPECT_FALSE(fs::exists(log));
  std::ifstream rotated(dir_.Path("client-2026-06-14.log"));
  std::string line;
  std::getline(rotated, line);
  EXPECT_EQ(line, "yesterday");
  EXPECT_FALSE(fs::exists(dir_.Path("client-2026-05-01.log")));
  // Only the exact rotated names go.
  EXPECT_TRUE(fs::exists(dir_.Path("client-other.log")));
  EXPECT_TRUE(fs::exists(dir_.Path("client-2026-4-01.log")));
  EXPECT_TRUE(fs::exists(dir_.Path("client-2026-06-01.log")));
  EXPECT_TRUE(fs::exists(dir_.Path("notes.log")));
  EXPECT_TRUE(fs::is_directory(dir_.Path("client-dir.log")));
}

TEST_F(ClientLogTest, TodaysOrMissingFileIsLeftAlone) {
  const auto now = Noon();
  const std::string log = Write("client.log", now - hours(1));
  // Old enough to be removed, so its survival shows that clean-up runs only after a rotation.
  Write("client-2026-01-01.log", now - hours(24 * 100));
  ASSERT_TRUE(RotateLogFile(Folder(), "client.log", now));
  EXPECT_TRUE(fs::exists(log));
  // No rotation, no clean-up.
  EXPECT_TRUE(fs::exists(dir_.Path("client-2026-01-01.log")));
  EXPECT_TRUE(RotateLogFile(Folder(), "missing.log", now));
}

TEST_F(ClientLogTest, SetupAppendsAndSendsTheConsoleLoggerThere) {
  const std::string log = Write("client.log", LogClock::now(), "old line\n");
  ASSERT_TRUE(SetupLogFile(log, Own()));
  logger::Info("to the file");
  logger::Error("also to the file");
  PlainLog("plain line");
  logger::GetLogger().SetOutput(logger::NewFdWriter(STDOUT_FILENO), logger::NewFdWriter(STDERR_FILENO));
  SetPlainLogOutput(nullptr);
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Console lines are expected without a prefix and can be matched exactly; the plain line carries
  // the current date and time, so only its end is compared.
  EXPECT_TRUE(text.starts_with("old line\nto the file\nalso to the file\n")) << text;
  EXPECT_TRUE(text.ends_with(" plain line\n")) << text;
}

TEST_F(ClientLogTest, SetupFailsWhenTheFileCannotBeOpened) {
  // The folder is missing, so setup fails before rotation and before either logger is redirected.
  Status opened = SetupLogFile(dir_.Path("no/such/folder/client.log"), Own());
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().What().starts_with("failed to open log file: ")) << opened.error().What();
}

// The background child is root; the log file belongs to the user nobody.
class UserLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string reason = UserScratch::SkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    ASSERT_TRUE(scratch_.ok());
    victim_ = scratch_.root_dir() + "/passwd";
    std::ofstream(victim_) << "root:x:0:0\n";
  }
  std::string UserLog() const { return scratch_.user_dir() + "/client.log"; }

  UserScratch scratch_;
  std::string victim_;
};

TEST_F(UserLogTest, RootWritesOnlyWhereTheUserCould) {
  const std::string log = UserLog();
  const std::string shared = scratch_.root_dir() + "/shared";
  std::ofstream(shared) << "shared\n";
  ::chmod(shared.c_str(), 0666);
  // plant puts the obstacle at the user's log path, path is what SetupLogFile is given, and error
  // is the whole expected message.
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string path;
    std::string error;
  };
  // In the third case the shared file's mode 0666 would let the user write, so only the link count
  // can refuse it. The last case plants nothing: the folder's permissions refuse the new file.
  const Case cases[] = {
      {"link to a root file", [&] { fs::create_symlink(victim_, log); }, log,
       "failed to open log file: " + log + " is a symbolic link"},
      {"link into a root folder", [&] { fs::create_symlink(scratch_.root_dir() + "/ld.so.preload", log); }, log,
       "failed to open log file: " + log + " is a symbolic link"},
      {"hard link to a file everyone may write", [&] { fs::create_hard_link(shared, log); }, log,
       "failed to open log file: " + log + " has other hard links"},
      {"log_file in a folder the user cannot write", [] {}, scratch_.root_dir() + "/ld.so.preload",
       "failed to open log file: open " + scratch_.root_dir() + "/ld.so.preload: permission denied"},
  };
  for (const Case& c : cases) {
    // Removes the link of the previous case, not its target; in the first round there is nothing
    // to remove.
    fs::remove(log);
    c.plant();
    Status opened = SetupLogFile(c.path, UserScratch::User());
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().What(), c.error) << c.name;
  }
  // A refusal must also leave no trace: both existing files keep their text, and the dangling link
  // did not get its target created.
  EXPECT_EQ(ReadAll(victim_), "root:x:0:0\n");
  EXPECT_EQ(ReadAll(shared), "shared\n");
  EXPECT_FALSE(fs::exists(scratch_.root_dir() + "/ld.so.preload"));
}

TEST_F(UserLogTest, TheUsersLogIsTheirsAndRotationLeavesOthersFilesAlone) {
  const auto now = Noon();
  // A shared sticky folder like /tmp, with root's files of the rotated pattern.
  const std::string tmp = scratch_.base() + "/tmp";
  fs::create_directory(tmp);
  ::chmod(tmp.c_str(), 01777);
  const std::string log = tmp + "/client.log";
  auto restore_logger = [] {
    logger::GetLogger().SetOutput(logger::NewFdWriter(STDOUT_FILENO), logger::NewFdWriter(STDERR_FILENO));
    SetPlainLogOutput(nullptr);
  };
  auto give = [](const std::string& path) { return ::chown(path.c_str(), UserScratch::kUid, UserScratch::kGid); };

  // A missing log is created as the user.
  ASSERT_TRUE(SetupLogFile(log, UserScratch::User(), now));
  restore_logger();
  struct stat info {};
  ASSERT_EQ(::stat(log.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, UserScratch::kUid);

  WriteAt(log, now - hours(24), "yesterday\n");
  // This old rotation and the next are both past the limit and differ in owner. In root's sticky
  // folder the user may remove their own files but not root's, so one stays and one goes.
  WriteAt(tmp + "/client-2026-01-01.log", now - hours(24 * 160));
  ASSERT_EQ(give(WriteAt(tmp + "/client-2026-01-02.log", now - hours(24 * 160))), 0);
  ASSERT_TRUE(SetupLogFile(log, UserScratch::User(), now));
  restore_logger();
  EXPECT_EQ(ReadAll(tmp + "/client-2026-06-14.log"), "yesterday\n");
  EXPECT_TRUE(fs::exists(tmp + "/client-2026-01-01.log")) << "root's old rotation stays";
  EXPECT_FALSE(fs::exists(tmp + "/client-2026-01-02.log")) << "the user's old rotation goes";

  // Root's file at the rotated name is not replaced: the rotation fails (a
  // warning) and the log goes on.
  const std::string roots = tmp + "/client-2026-06-14.log";
  // Removed first so that WriteAt creates the file anew as root's; rewriting the user's file in
  // place would leave it the user's.
  fs::remove(roots);
  WriteAt(roots, now - hours(24 * 40), "root's\n");
  // The log is the user's and could be moved, but the sticky folder refuses a rename over root's
  // file.
  ASSERT_EQ(give(WriteAt(log, now - hours(24), "yesterday\n")), 0);
  ASSERT_TRUE(SetupLogFile(log, UserScratch::User(), now));
  restore_logger();
  EXPECT_EQ(ReadAll(roots), "root's\n");
  EXPECT_TRUE(ReadAll(log).starts_with("yesterday\n")) << ReadAll(log);
}

// A bare address gains port 53, a given port stays, surrounding blanks are cut and a blank entry
// is dropped, with the order kept.
TEST(EngineRunTest, UpstreamServersAreNormalised) {
  EXPECT_EQ(NormaliseUpstreamDNS({"9.9.9.9", " 1.1.1.1:5353 ", "   ", "[fd00::2]:53"}),
            (std::vector<std::string>{"9.9.9.9:53", "1.1.1.1:5353", "[fd00::2]:53"}));
}

}  // namespace
}  // namespace korvel::cli::cmd::up::client
