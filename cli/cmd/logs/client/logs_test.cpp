/*
 * Tests log viewing in process, against a log file in a test world's configuration. The one-shot
 * tests run the command function and compare its captured output and errors. The follow tests run
 * the watcher on a second thread that writes to a locked buffer, change the file step by step, and
 * wait for each change to show before making the next. Stopping cancels the context, joins the
 * thread and only then reads the result.
 */
#include "cli/cmd/logs/client/logs.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "cli/cmd/logs/client/log_file.h"
#include "cli/cmd/testing/command_world.h"
#include "tests/fixtures/wait/eventually.h"

namespace korvel::cli::cmd::logs::client {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the text is in the file when this
// returns. Append mode also creates a missing file.
void Append(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::app) << text; }

class LogsTest : public ::testing::Test {
 protected:
  // Makes only the folder; a test that needs the log file creates it itself.
  void SetUp() override { fs::create_directories(Path().parent_path()); }
  // Read from the configuration at each call, so it follows a test that changes log_file.
  fs::path Path() { return world_.config().log_file; }
  Status Run(ClientLogsCmdOpts opts) { return ClientLogsWith(world_.cmd(), opts, {}); }

  testing::CommandWorld world_;
};

TEST_F(LogsTest, MissingFile) {
  // The default options take the whole-file path and three lines the last-lines path; both must
  // report the same error.
  for (auto opts : {ClientLogsCmdOpts{}, ClientLogsCmdOpts{.lines = 3}}) {
    world_.ClearOutput();
    auto st = Run(opts);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), "log file does not exist: " + Path().string());
    EXPECT_EQ(world_.Err(), "Error: log file does not exist: " + Path().string() + "\n");
    EXPECT_EQ(world_.Out(), "");
  }
}

TEST_F(LogsTest, FilesThatCannotBeRead) {
  // A folder opens but does not read.
  fs::create_directories(Path());
  EXPECT_EQ(Run({}).error().What(), "failed to read log file: is a directory");
  EXPECT_EQ(Run({.lines = 3}).error().What(), "failed to read last lines: is a directory");
  // Frees the name, so that a regular file can take the folder's place.
  fs::remove(Path());

  // A file where a folder should be does not open.
  Append(Path(), "");
  // The path now runs through a regular file, which is a different error from a missing file and
  // so gets the "failed to open" wording. Path() below already returns this new value.
  world_.config().log_file = (Path() / "client.log").string();
  EXPECT_EQ(Run({}).error().What(), "failed to open log file: open " + Path().string() + ": not a directory");
}

TEST_F(LogsTest, WholeFileAndLastLines) {
  Append(Path(), "one\r\ntwo\n\nfour\nfive");
  ASSERT_TRUE(Run({}));
  EXPECT_EQ(world_.Out(), "one\r\ntwo\n\nfour\nfive") << "copied as it is";

  struct Case {
    int lines;
    const char* out;
  };
  // The text has five lines, the third empty and the last without a line feed. Three lines
  // therefore start at the empty one, and nine give all five. Counted output drops the carriage
  // return and ends "five" with a line feed, while -1 copies the bytes unchanged.
  for (const Case& c : {Case{3, "\nfour\nfive\n"}, Case{1, "five\n"}, Case{5, "one\ntwo\n\nfour\nfive\n"},
                        Case{9, "one\ntwo\n\nfour\nfive\n"}, Case{-1, "one\r\ntwo\n\nfour\nfive"}}) {
    world_.ClearOutput();
    ASSERT_TRUE(Run({.lines = c.lines}));
    EXPECT_EQ(world_.Out(), c.out) << c.lines;
  }
}

TEST_F(LogsTest, OverlongLinesAreCutForDisplay) {
  const std::string full(kMaxLineBytes, 'x');
  struct Case {
    std::string name;
    std::string line;   // written with a line feed, after a short line
    std::string shown;  // without its line feed
  };
  // The limit is 65536 bytes. In the fourth case 65535 bytes precede a two-byte character, so the
  // cut would fall inside it and both of its bytes go. In the last, 1048576 - 65536 = 983040 bytes
  // are cut.
  const Case cases[] = {
      {"at the limit", full, full},
      {"carriage return not counted", full + "\r", full},
      {"one byte over", full + "y", full + " [... 1 bytes cut]"},
      {"character at the boundary kept whole or not at all", full.substr(1) + "\xc3\xa9",
       full.substr(1) + " [... 2 bytes cut]"},
      {"a mebibyte", std::string(1 << 20, 'z'), std::string(kMaxLineBytes, 'z') + " [... 983040 bytes cut]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Append adds to an existing file, so the previous case's text has to go first.
    fs::remove(Path());
    Append(Path(), "short\n" + c.line + "\n");
    world_.ClearOutput();
    ASSERT_TRUE(Run({.lines = 2}));
    EXPECT_EQ(world_.Out(), "short\n" + c.shown + "\n");
  }

  // The last line without a line feed, and the whole file copied uncut.
  fs::remove(Path());
  Append(Path(), full + "tail\nend " + full);
  world_.ClearOutput();
  ASSERT_TRUE(Run({.lines = 5}));
  // The second line is 4 + 65536 bytes long. "end " uses four of the bytes that may be shown,
  // which leaves 65532 of the x's and cuts the last four.
  EXPECT_EQ(world_.Out(), full + " [... 4 bytes cut]\nend " + full.substr(4) + " [... 4 bytes cut]\n");
  world_.ClearOutput();
  ASSERT_TRUE(Run({}));
  EXPECT_EQ(world_.Out().size(), fs::file_size(Path()));
}

// An ostream that the follow task writes while the test reads.
class SharedText : public std::streambuf {
 public:
  std::string Text() {
    // Returns a copy made under the lock, so the caller can search it while the follower goes on
    // writing.
    std::lock_guard lock(mu_);
    return text_;
  }
  // Waits until the text holds what.
  bool WaitFor(const std::string& what) {
    // Searches the whole text so far, so a test must wait for something that was not shown before.
    return korvel::testing::Eventually([&] { return Text().find(what) != std::string::npos; });
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mu_);
    text_.append(s, static_cast<size_t>(n));
    return n;
  }
  // The buffer sets up no put area, so single characters arrive here rather than in xsputn, and
  // need the same lock.
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      std::lock_guard lock(mu_);
      text_.push_back(static_cast<char>(c));
    }
    return c;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

class FollowTest : public LogsTest {
 protected:
  void Start(int lines, FollowOptions options = {.open_retry = 5ms, .tick = 5ms}) {
    // The thread uses this fixture's members, so a test has to end it before the fixture goes
    // away.
    follower_ = std::jthread([this, lines, options] { result_ = WatchLogFile(Path(), lines, out_, ctx_, options); });
  }
  Status Stop() {
    ctx_.Cancel();
    // Joining before reading result_ makes the follower's write to it visible here without a lock.
    follower_.join();
    return result_;
  }

  SharedText text_;
  std::ostream out_{&text_};
  task::Context ctx_ = task::Context::Background().WithCancel();
  std::jthread follower_;
  Status result_;
};

TEST_F(FollowTest, WholeFileThenWhatIsAppended) {
  Append(Path(), "a\nb\n");
  Start(0);
  ASSERT_TRUE(text_.WaitFor("a\nb\n"));
  Append(Path(), "c\n");
  ASSERT_TRUE(text_.WaitFor("c\n"));
  Append(Path(), "half a li");
  ASSERT_TRUE(text_.WaitFor("half a li")) << "bytes are shown as they come";
  ASSERT_TRUE(Stop());
  // The stop message brings its own two line feeds: the first ends the half line, the second
  // leaves a blank one.
  EXPECT_EQ(text_.Text(), "a\nb\nc\nhalf a li\n\nStopping log watch...\n");
}

TEST_F(FollowTest, LastLinesFirst) {
  Append(Path(), "1\n2\n3\n4\n5\n6\n");
  Start(5);
  ASSERT_TRUE(text_.WaitFor("6\n"));
  Append(Path(), "7\n");
  ASSERT_TRUE(text_.WaitFor("7\n"));
  ASSERT_TRUE(Stop());
  EXPECT_EQ(text_.Text(), "2\n3\n4\n5\n6\n7\n\n\nStopping log watch...\n");
}

TEST_F(FollowTest, WaitsForTheFileOnce) {
  Start(0);
  ASSERT_TRUE(text_.WaitFor("Waiting for log file to be created...\n"));
  // Time for several 5 ms retries, which would show a waiting message printed once per attempt.
  std::this_thread::sleep_for(30ms);
  Append(Path(), "started\n");
  ASSERT_TRUE(text_.WaitFor("started\n"));
  ASSERT_TRUE(Stop());
  EXPECT_EQ(text_.Text(), "Waiting for log file to be created...\nstarted\n\n\nStopping log watch...\n");
}

TEST_F(FollowTest, GivesUpWhenTheFileNeverComes) {
  Start(0, {.open_attempts = 3, .open_retry = 5ms, .tick = 5ms});
  // Joined without cancelling: the follower has to return by itself after its three attempts.
  follower_.join();
  ASSERT_FALSE(result_);
  EXPECT_EQ(result_.error().What(),
            "failed to open log file after waiting: open " + Path().string() + ": no such file or directory");
  EXPECT_EQ(text_.Text(), "Waiting for log file to be created...\n");
}

// By name, as tail -F: the old file is read out, then the new one from its start.
TEST_F(FollowTest, RotatedFileIsReadOutThenTheNewOneFollowed) {
  Append(Path(), "old run\n");
  Start(0);
  ASSERT_TRUE(text_.WaitFor("old run\n"));
  const fs::path rotated = Path().string() + ".2026-12-14";
  // A rename keeps the same underlying file, so a descriptor the follower already holds still
  // reaches the late line appended under the new name.
  fs::rename(Path(), rotated);
  Append(rotated, "late line of the old run\n");
  Append(Path(), "new run\n");
  ASSERT_TRUE(text_.WaitFor("old run\nlate line of the old run\nnew run\n"));
  Append(Path(), "more\n");
  ASSERT_TRUE(text_.WaitFor("new run\nmore\n"));
  ASSERT_TRUE(Stop());
  EXPECT_EQ(text_.Text(), "old run\nlate line of the old run\nnew run\nmore\n\n\nStopping log watch...\n");
}

TEST_F(FollowTest, TruncatedFileIsReadAgainFromItsStart) {
  Append(Path(), "0123456789\n");
  Start(0);
  ASSERT_TRUE(text_.WaitFor("0123456789\n"));
  fs::resize_file(Path(), 0);
  // The six new bytes are fewer than the eleven already shown, so the file is now shorter than
  // what was read of it.
  Append(Path(), "short\n");
  ASSERT_TRUE(text_.WaitFor("0123456789\nshort\n"));
  Append(Path(), "longer now\n");
  ASSERT_TRUE(text_.WaitFor("short\nlonger now\n"));
  ASSERT_TRUE(Stop());
  EXPECT_EQ(text_.Text(), "0123456789\nshort\nlonger now\n\n\nStopping log watch...\n");
}

TEST_F(FollowTest, BurstIsReadInSteps) {
  Append(Path(), "go\n");
  // At four bytes a tick the twelve appended bytes take three steps: "0123", "4567", "89ab". The
  // long tick leaves time to look at the text after the first step and before the last.
  Start(0, {.open_retry = 5ms, .tick = 100ms, .bytes_per_tick = 4});
  ASSERT_TRUE(text_.WaitFor("go\n"));
  Append(Path(), "0123456789ab");
  ASSERT_TRUE(text_.WaitFor("0123"));
  EXPECT_EQ(text_.Text().find("89ab"), std::string::npos) << "one step per tick";
  ASSERT_TRUE(text_.WaitFor("0123456789ab"));
  ASSERT_TRUE(Stop());
}

}  // namespace
}  // namespace korvel::cli::cmd::logs::client
