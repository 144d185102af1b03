// A stream wrapper for Boost.Beast's composed operations. Every read and
// write reaches the wrapped stream with one handler type and one buffer type,
// so the wrapped stream's own operations (TLS above all) are compiled once per
// file instead of once per call site and buffer sequence. Beast is slow to
// compile: include this only from the few .cpp files that use it.
#pragma once

#include <array>
#include <cstddef>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

namespace korvel::asiostream {

// Bound to an io executor: in Asio 1.81 the executor that a type-erased
// handler reports cannot be posted to.
template <class Signature>
using ErasedHandler =
    boost::asio::executor_binder<boost::asio::any_completion_handler<Signature>, boost::asio::any_io_executor>;
using IoHandler = ErasedHandler<void(boost::system::error_code, std::size_t)>;

template <class Signature, class Handler>
ErasedHandler<Signature> Erase(const boost::asio::any_io_executor& executor, Handler&& handler) {
  return boost::asio::bind_executor(executor,
                                    boost::asio::any_completion_handler<Signature>(std::forward<Handler>(handler)));
}

// The first kMax non-empty buffers of a sequence, as one type for every
// sequence. A read or write of "some" bytes may stop before the rest. Handing
// on several buffers, not only the first, keeps a frame's header and payload
// in one TCP write, where two writes would wait on Nagle's algorithm.
template <class Buffer>
class BufferList {
 public:
  static constexpr std::size_t kMax = 16;

  template <class Buffers>
  explicit BufferList(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && count_ < kMax; ++it) {
      Buffer buffer(*it);
      if (buffer.size() != 0) items_[count_++] = buffer;
    }
  }

  const Buffer* begin() const { return items_.data(); }
  const Buffer* end() const { return items_.data() + count_; }

 private:
  std::array<Buffer, kMax> items_{};
  std::size_t count_ = 0;
};
using MutableBufferList = BufferList<boost::asio::mutable_buffer>;
using ConstBufferList = BufferList<boost::asio::const_buffer>;

// Next offers get_executor(), async_read_some(MutableBufferList, IoHandler)
// and async_write_some(ConstBufferList, IoHandler), as Asio's and Beast's
// streams do.
template <class Next>
class ErasedStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using next_layer_type = Next;

  template <class... Args>
  explicit ErasedStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() { return next_.get_executor(); }
  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBufferList& buffers) {
          next_.async_read_some(buffers, Erase<void(boost::system::error_code, std::size_t)>(get_executor(),
                                                                                             std::move(handler)));
        },
        token, MutableBufferList(buffers));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferList& buffers) {
          next_.async_write_some(buffers, Erase<void(boost::system::error_code, std::size_t)>(get_executor(),
                                                                                              std::move(handler)));
        },
        token, ConstBufferList(buffers));
  }

 private:
  Next next_;
};

}  // namespace korvel::asiostream
