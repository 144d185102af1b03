#include "cli/internal/tui/log_tail.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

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

}  // namespace
}  // namespace korvel::cli::tui
