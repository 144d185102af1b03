/*
 * Drives an ErasedStream through Boost.Asio's composed async_write and async_read, and checks how
 * the buffers are grouped on their way to the layer below. That layer works in memory: it logs
 * each write call as a list of strings and serves reads out of a string. Its completions are
 * posted to the fixture's io_context, so nothing finishes until a test calls run(), and the
 * results are checked after it.
 */
#include "lib/asiostream/erased_stream.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace korvel::asiostream {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Records the buffers of each write it is handed and serves reads from `input`.
class RecordingStream {
 public:
  explicit RecordingStream(asio::io_context& io) : io_(io) {}

  asio::any_io_executor get_executor() { return io_.get_executor(); }

  // Reports the full size of what it was handed, so async_write comes back only for buffers this
  // call did not include.
  void async_write_some(const ConstBufferList& buffers, IoHandler handler) {
    std::vector<std::string> parts;
    std::size_t n = 0;
    for (const auto& buffer : buffers) {
      parts.emplace_back(static_cast<const char*>(buffer.data()), buffer.size());
      n += buffer.size();
    }
    writes.push_back(std::move(parts));
    Complete(std::move(handler), n);
  }

  void async_read_some(const MutableBufferList& buffers, IoHandler handler) {
    ++reads;
    // buffer_copy stops at the shorter side; what does not fit stays in `input` for the next read.
    const std::size_t n = asio::buffer_copy(buffers, asio::buffer(input));
    input.erase(0, n);
    Complete(std::move(handler), n);
  }

  std::vector<std::vector<std::string>> writes;
  std::string input;
  int reads = 0;

 private:
  void Complete(IoHandler handler, std::size_t n) {
    // Asio handlers must not run inside the call that starts the operation, hence the post. The
    // lambda is mutable because the handler is moved out when it is called.
    asio::post(io_, [handler = std::move(handler), n]() mutable { std::move(handler)(error_code(), n); });
  }

  asio::io_context& io_;
};

struct Fixture {
  // Declared before `stream`, which is constructed from it.
  asio::io_context io;
  ErasedStream<RecordingStream> stream{io};
  // Starts as an error, so a handler that never runs fails the EXPECT_FALSE(f.ec) checks.
  error_code ec = asio::error::would_block;
  std::size_t transferred = 0;

  void Done(error_code result, std::size_t n) {
    ec = result;
    transferred = n;
  }
};

// A frame's header and payload must reach the socket in one write: split in
// two, the second waits on Nagle's algorithm for the peer's delayed ack.
TEST(ErasedStreamTest, AWriteHandsOnEveryNonEmptyBufferAtOnce) {
  Fixture f;
  // The empty buffer in the middle must vanish: 4 + 7 = 11 bytes, logged as two parts.
  std::array<asio::const_buffer, 3> frame{asio::buffer("head", 4), asio::const_buffer(), asio::buffer("payload", 7)};
  asio::async_write(f.stream, frame, [&](error_code ec, std::size_t n) { f.Done(ec, n); });
  f.io.run();
  EXPECT_FALSE(f.ec);
  EXPECT_EQ(f.transferred, 11u);
  ASSERT_EQ(f.stream.next_layer().writes.size(), 1u);
  EXPECT_EQ(f.stream.next_layer().writes[0], (std::vector<std::string>{"head", "payload"}));
}

TEST(ErasedStreamTest, ALongSequenceIsWrittenInPartsInOrder) {
  Fixture f;
  // Four pieces more than one list holds, so a full first write is followed by a second with the
  // remaining 4.
  const std::size_t count = MutableBufferList::kMax + 4;
  std::string text(count, ' ');
  for (std::size_t i = 0; i < count; ++i) text[i] = static_cast<char>('a' + i % 26);
  std::vector<asio::const_buffer> pieces;
  for (std::size_t i = 0; i < count; ++i) pieces.push_back(asio::buffer(text.data() + i, 1));
  asio::async_write(f.stream, pieces, [&](error_code ec, std::size_t n) { f.Done(ec, n); });
  f.io.run();
  EXPECT_FALSE(f.ec);
  EXPECT_EQ(f.transferred, count);
  const auto& writes = f.stream.next_layer().writes;
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].size(), ConstBufferList::kMax);
  std::string joined;
  for (const auto& write : writes)
    for (const auto& part : write) joined += part;
  EXPECT_EQ(joined, text);
}

TEST(ErasedStreamTest, AReadFillsSeveralBuffersInOrder) {
  Fixture f;
  f.stream.next_layer().input = "abcdefgh";
  std::array<char, 3> first{};
  std::array<char, 5> second{};
  std::array<asio::mutable_buffer, 2> target{asio::buffer(first), asio::buffer(second)};
  asio::async_read(f.stream, target, [&](error_code ec, std::size_t n) { f.Done(ec, n); });
  f.io.run();
  EXPECT_FALSE(f.ec);
  EXPECT_EQ(f.transferred, 8u);
  // One call must offer both targets to the layer: 3 + 5 takes all 8 bytes.
  EXPECT_EQ(f.stream.next_layer().reads, 1);
  EXPECT_EQ(std::string(first.data(), first.size()), "abc");
  EXPECT_EQ(std::string(second.data(), second.size()), "defgh");
}

}  // namespace
}  // namespace korvel::asiostream
