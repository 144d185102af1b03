/*
 * Checks the cap, the end of input and cancellation of the stream reads, on pipes and on a huge
 * sparse file. The pipes have both ends in this process, so closing the write end decides whether
 * the reader sees an end or waits until its context is cancelled.
 */
#include "lib/fsutil/stream_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "lib/fsutil/unique_fd.h"
#include "tests/fixtures/paths/temp_dir.h"

namespace korvel::fsutil {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    read_end.Reset(fds[0]);
    write_end.Reset(fds[1]);
  }
  void Write(const std::string& data) const {
    EXPECT_EQ(::write(write_end.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  UniqueFd read_end, write_end;
};

TEST(ReadToEnd, KeepsOneByteBeyondTheCap) {
  struct Case {
    std::string input;
    std::string kept;
  };
  for (const Case& c : {Case{"", ""}, Case{"abcd", "abcd"}, Case{"abcde", "abcde"}, Case{"abcdefgh", "abcde"}}) {
    Pipe pipe;
    pipe.Write(c.input);
    // With the writer closed the read meets end of file; nothing cancels the Background context
    // here, so an open writer would leave the shorter inputs waiting.
    pipe.write_end.Reset();
    auto read = ReadToEnd(task::Context::Background(), pipe.read_end.get(), 4);
    ASSERT_TRUE(read) << read.error().What();
    EXPECT_EQ(*read, c.kept) << c.input;
  }
}

TEST(ReadToEnd, TheContextEndsAWaitForAWriterThatStays) {
  Pipe pipe;
  pipe.Write("partial");
  const int flags = fcntl(pipe.read_end.get(), F_GETFL);
  // The first round takes the bytes of partial out of the pipe, so the second starts with an empty
  // one.
  for (bool nonblocking : {false, true}) {
    SCOPED_TRACE(nonblocking ? "non-blocking" : "blocking");
    ASSERT_EQ(fcntl(pipe.read_end.get(), F_SETFL, nonblocking ? flags | O_NONBLOCK : flags), 0);
    task::Context ctx = task::Context::Background().WithCancel();
    // The jthread joins at the end of the round, before the next one changes the descriptor's
    // flags.
    std::jthread cancel([ctx] {
      std::this_thread::sleep_for(50ms);
      ctx.Cancel();
    });
    auto read = ReadToEnd(ctx, pipe.read_end.get(), 1024);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().Is(ErrorCode::kCancelled)) << read.error().What();
  }
}

TEST(ReadPieces, TheContextEndsALongCopyAtTheNextPiece) {
  test_paths::TempDir dir("korvel-stream-");
  ASSERT_EQ(truncate(dir.Write("huge", "").c_str(), off_t{64} << 30), 0);
  UniqueFd fd(::open(dir.Path("huge").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  task::Context ctx = task::Context::Background().WithCancel();
  int pieces = 0;
  Status read = ReadPieces(ctx, fd.get(), [&](std::string_view) {
    // The callback still returns true, so only the context can end the copy, and it has to do so
    // before a fourth piece.
    if (++pieces == 3) ctx.Cancel();
    return true;
  });
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(ErrorCode::kCancelled));
  EXPECT_EQ(pieces, 3);
}

}  // namespace
}  // namespace korvel::fsutil
