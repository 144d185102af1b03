/*
 * Runs ReadSecretInput against real files, pipes and a FIFO. The first test feeds a table of
 * contents through both the file path and the "-" path and expects the same outcome, apart from
 * the oversized case, which is checked through the file alone. The second test covers waiting: a
 * FIFO whose writer comes, then reads without data that end by cancelling the context.
 */
#include "cli/internal/utils/secret_input.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/fixtures/paths/temp_dir.h"

namespace korvel::cli::utils {
namespace {

using namespace std::chrono_literals;

const task::Context kCtx = task::Context::Background();

TEST(SecretInputTest, FromAFileOrStandardInput) {
  const test_paths::TempDir dir("korvel-secret-input-");
  const std::string file = dir.Path("key");
  struct Case {
    std::string name;
    std::string content;
    std::string want;  // empty: an error
    std::string error;
  };
  // The overlong form is split into two literals because a hex escape would otherwise take in the
  // c that follows it. The large case has 71680 bytes against a limit of 65536.
  const Case cases[] = {
      {"one line", "s3cret\n", "s3cret", ""},
      {"no line feed", "s3cret", "s3cret", ""},
      {"windows line end", "s3cret\r\n", "s3cret", ""},
      {"a tab inside", "a b\tc\n", "", "holds a control character"},
      {"inner blanks", "a b  c\n", "a b  c", ""},
      {"not ASCII", "Schl\xc3\xbcssel\n", "Schl\xc3\xbcssel", ""},
      {"empty", "\n", "", "is empty"},
      {"empty windows line", "\r\n", "", "is empty"},
      {"nothing at all", "", "", "is empty"},
      {"blank", "  \n", "", "holds only white space"},
      {"two line ends", "s3cret\n\n", "", "ends with white space"},
      {"blanks around", "  s3cret  \n", "", "begins with white space"},
      {"a tab before", "\ts3cret", "", "begins with white space"},
      {"a blank after", "s3cret \n", "", "ends with white space"},
      {"an ideographic space after", "s3cret\xe3\x80\x80", "", "ends with white space"},
      {"a carriage return inside", "s3c\rret\n", "", "holds a control character"},
      {"an escape", "s3cret\x1b[0m", "", "holds a control character"},
      {"DEL", "s3\x7f", "", "holds a control character"},
      {"a C1 control", "s3\xc2\x9b", "", "holds a control character"},
      {"a byte that is not UTF-8", "s3cret\xff\n", "", "is not valid UTF-8"},
      {"a cut UTF-8 sequence", "Schl\xc3", "", "is not valid UTF-8"},
      {"an overlong form", "s3\xc0\xaf" "cret", "", "is not valid UTF-8"},
      {"too large", std::string(70 * 1024, 'x'), "", "is larger than 64 KiB"},
  };
  for (const Case& c : cases) {
    std::ofstream(file, std::ios::trunc) << c.content;
    auto from_file = ReadSecretInput(kCtx, file, fsutil::InvokerIdentity());
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    // The write happens before anyone reads, so it has to fit in the pipe's buffer or it would
    // block for good. The oversized content is not written, which is why its result from the pipe
    // is not checked below.
    if (c.content.size() < 60000) {
      ASSERT_EQ(write(pipe_fds[1], c.content.data(), c.content.size()), static_cast<ssize_t>(c.content.size()));
    }
    // The reader sees the end of the input once the write end is closed.
    close(pipe_fds[1]);
    auto from_input = ReadSecretInput(kCtx, "-", fsutil::InvokerIdentity(), pipe_fds[0]);
    close(pipe_fds[0]);
    if (c.want.empty()) {
      ASSERT_FALSE(from_file) << c.name;
      EXPECT_EQ(from_file.error().What(), c.error) << c.name;
      if (c.content.size() < 60000) {
        EXPECT_FALSE(from_input) << c.name;
      }
    } else {
      ASSERT_TRUE(from_file) << c.name;
      EXPECT_EQ(*from_file, c.want) << c.name;
      ASSERT_TRUE(from_input) << c.name;
      EXPECT_EQ(*from_input, c.want) << c.name;
    }
  }
  auto missing = ReadSecretInput(kCtx, dir.Path("none"), fsutil::InvokerIdentity());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "open " + dir.Path("none") + ": no such file or directory");
  // This device would deliver bytes without end, so it must be refused for its kind and not by the
  // size limit.
  auto device = ReadSecretInput(kCtx, "/dev/zero", fsutil::InvokerIdentity());
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().What(), "read /dev/zero: not a regular file");
}

TEST(SecretInputTest, APipeIsReadAndAWaitForItsWriterEndsWithTheContext) {
  const test_paths::TempDir dir("korvel-secret-input-");
  const std::string fifo = dir.Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for writing blocks until a reader opens it, so the writer needs its own thread.
  std::jthread writer([&] { std::ofstream(fifo) << "from a pipe\n"; });
  auto piped = ReadSecretInput(kCtx, fifo, fsutil::InvokerIdentity());
  ASSERT_TRUE(piped) << piped.error().What();
  EXPECT_EQ(*piped, "from a pipe");
  // The same FIFO is used again below and must have no writer left by then.
  writer.join();

  // No writer ever comes; standard input stays open without data.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  for (const std::string& source : {fifo, std::string("-")}) {
    SCOPED_TRACE(source);
    task::Context ctx = task::Context::Background().WithCancel();
    // The thread cancels through its own copy of the context, and the read that was given ctx must
    // notice. The jthread joins at the end of each round.
    std::jthread cancel([ctx] {
      std::this_thread::sleep_for(50ms);
      ctx.Cancel();
    });
    auto waited = ReadSecretInput(ctx, source, fsutil::InvokerIdentity(), pipe_fds[0]);
    ASSERT_FALSE(waited);
    EXPECT_TRUE(waited.error().Is(ErrorCode::kCancelled)) << waited.error().What();
  }
  // Both ends stay open until here: closing the write end earlier would end the read with empty
  // input instead of a cancellation.
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

}  // namespace
}  // namespace korvel::cli::utils
