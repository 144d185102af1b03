#include "cli/internal/tui/log_tail.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "lib/fsutil/unique_fd.h"
#include "tests/fixtures/paths/temp_dir.h"

namespace korvel::cli::tui {
namespace {

using Lines = std::vector<std::string>;

class LogTailTest : public ::testing::Test {
 protected:
  void Append(const std::string& text) { std::ofstream(path_, std::ios::app | std::ios::binary) << text; }

  test_paths::TempDir dir_{"korvel-logtail-"};
  std::string path_ = dir_.Path("client.log");
};

TEST_F(LogTailTest, ReadsFromThePositionAndKeepsTheLastLines) {
  struct Case {
    std::string name;
    std::string content;
    size_t n;
    Lines want;
  };
  const std::vector<Case> cases = {
      {"fewer than n", "a\nb\n", 5, {"a", "b"}},
      {"only the last n", "1\n2\n3\n4\n5\n6\n7\n", 5, {"3", "4", "5", "6", "7"}},
      {"carriage returns go with the line feed", "a\r\nb\r\n", 5, {"a", "b"}},
      {"a final line without line feed counts", "a\nb", 5, {"a", "b"}},
      {"empty lines are lines", "a\n\nb\n", 5, {"a", "", "b"}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path_);
    Append(c.content);
    LogTail tail = GetLastLogLines(path_, c.n, {});
    EXPECT_EQ(tail.lines, c.want) << c.name;
    EXPECT_EQ(tail.position.offset, static_cast<int64_t>(c.content.size())) << c.name;
  }
}

TEST_F(LogTailTest, OnlyBytesWrittenSinceTheLastRead) {
  Append("old 1\nold 2\n");
  LogTail first = GetLastLogLines(path_, 5, {});
  EXPECT_EQ(first.lines, (Lines{"old 1", "old 2"}));

  LogTail nothing = GetLastLogLines(path_, 5, first.position);
  EXPECT_TRUE(nothing.lines.empty());
  EXPECT_EQ(nothing.position, first.position);

  Append("new\n");
  LogTail next = GetLastLogLines(path_, 5, first.position);
  EXPECT_EQ(next.lines, (Lines{"new"}));
  EXPECT_EQ(next.position.offset, first.position.offset + 4);
}

// A file truncated or put in place of the one read (a rotation) is read
// from its start: waiting for it to grow past the old position would hide
// every line until then, and then show the middle of one.
TEST_F(LogTailTest, AShrunkOrReplacedFileIsReadFromItsStart) {
  Append("0123456789\n");
  const LogPosition read = GetLastLogLines(path_, 5, {}).position;
  std::filesystem::resize_file(path_, 0);
  Append("short\n");
  LogTail shrunk = GetLastLogLines(path_, 5, read);
  EXPECT_EQ(shrunk.lines, (Lines{"short"}));
  EXPECT_EQ(shrunk.position.offset, 6);

  LogTail unchanged = GetLastLogLines(path_, 5, shrunk.position);
  EXPECT_TRUE(unchanged.lines.empty());
  EXPECT_EQ(unchanged.position, shrunk.position);

  // A new file, longer than the old position, under the same name.
  const std::string moved = dir_.Path("client-old.log");
  std::filesystem::rename(path_, moved);
  Append("first of the new file\nsecond\n");
  LogTail replaced = GetLastLogLines(path_, 5, shrunk.position);
  EXPECT_EQ(replaced.lines, (Lines{"first of the new file", "second"}));
  EXPECT_NE(replaced.position.inode, shrunk.position.inode);
}

TEST_F(LogTailTest, MissingFileOrAFifoGivesNothing) {
  LogTail tail = GetLastLogLines(dir_.Path("missing.log"), 5, {.offset = 7});
  EXPECT_TRUE(tail.lines.empty());
  EXPECT_EQ(tail.position.offset, 7);
  // Opening a FIFO for reading would wait for a writer.
  ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
  EXPECT_TRUE(GetLastLogLines(path_, 5, {}).lines.empty());
}

TEST_F(LogTailTest, StopsAtAnOverlongLineButKeepsWhatCameBefore) {
  const std::string at_limit(64 * 1024, 'x');
  Append("before\n" + at_limit + "\n" + at_limit + "y\nafter\n");
  LogTail tail = GetLastLogLines(path_, 5, {});
  EXPECT_EQ(tail.lines, (Lines{"before", at_limit}));
  EXPECT_EQ(tail.position.offset, static_cast<int64_t>(std::filesystem::file_size(path_)));
}

// `sudo korvel up` tails the log_file of the user's configuration: root's
// rights would show a root-only file there (/etc/shadow) and run a device's
// open handler.
TEST_F(LogTailTest, UnderSudoTheInvokersRightsApplyAndADeviceIsNeverOpened) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // As if `sudo` ran the test for an unprivileged user, until the test ends.
  struct SudoEnv {
    SudoEnv() {
      for (const char* name : {"SUDO_UID", "SUDO_GID"}) {
        if (const char* value = std::getenv(name)) saved[name] = value;
        ::setenv(name, "65534", 1);
      }
    }
    ~SudoEnv() {
      for (const char* name : {"SUDO_UID", "SUDO_GID"}) ::unsetenv(name);
      for (const auto& [name, value] : saved) ::setenv(name.c_str(), value.c_str(), 1);
    }
    std::map<std::string, std::string> saved;
  } sudo;
  ::chmod(dir_.path().c_str(), 0755);
  Append("root only\n");
  ::chmod(path_.c_str(), 0600);
  const fsutil::FileIdentity root{};
  EXPECT_EQ(GetLastLogLines(path_, 5, {}, root).lines, (Lines{"root only"}));
  LogTail refused = GetLastLogLines(path_, 5, {.offset = 3});
  EXPECT_TRUE(refused.lines.empty());
  EXPECT_EQ(refused.position, (LogPosition{.offset = 3}));

  // A node of our own, so that the watch sees no one else's opens.
  const std::string node = dir_.Path("zero");
  ASSERT_EQ(::mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 5)), 0);
  fsutil::UniqueFd watch(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ASSERT_TRUE(watch);
  ASSERT_GE(inotify_add_watch(watch.get(), node.c_str(), IN_OPEN), 0);
  EXPECT_TRUE(GetLastLogLines(node, 5, {}).lines.empty());
  EXPECT_TRUE(GetLastLogLines(node, 5, {}, root).lines.empty());
  char events[4096];
  EXPECT_LT(::read(watch.get(), events, sizeof events), 0) << "the device was opened";
}

}  // namespace
}  // namespace korvel::cli::tui
