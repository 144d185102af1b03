// Beast lives here and nowhere else in the engine.
//
// Threading: every Beast object is touched only on the transport's io thread.
// Callers reach it by posting a closure and waiting on a Completion, and every
// operation a caller waits for is bounded by a timer on the io thread, so a
// waiting caller always gets an answer.
#include "engine/websocket/transport.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "engine/internal/network/route_guard.h"
#include "lib/asiostream/erased_stream.h"
#include "lib/netstack/address.h"

namespace korvel::engine::websocket::internal {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
namespace ssl = asio::ssl;
namespace network = ::korvel::engine::internal::network;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The io thread answers every operation within its own timeout; this margin only
// guards a caller against an io thread that has stopped.
constexpr Duration kAnswerGrace = std::chrono::seconds(2);
// 64 * 1024 = 65,536 bytes at most per read, so a message of 200,000 bytes reaches OnRead in at
// least four pieces.
constexpr std::size_t kReadChunk = 64 * 1024;

// A value handed from the io thread to one waiting caller. The first Set wins.
template <class T>
class Completion {
 public:
  // A second value is dropped, so competing outcomes such as a timeout and a late result may both
  // report without coordinating.
  void Set(T value) {
    {
      std::lock_guard lock(mu_);
      if (value_) return;
      value_.emplace(std::move(value));
    }
    cv_.notify_all();
  }
  // Returns nothing on timeout. The predicate covers a value set before the wait began as well as
  // spurious wakeups. Taking the value leaves the Completion empty.
  std::optional<T> Take(Duration timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [this] { return value_.has_value(); });
    return std::exchange(value_, std::nullopt);
  }

 private:
  std::mutex mu_;  // leaf lock
  std::condition_variable cv_;
  std::optional<T> value_;
};

// With a timeout of 10 s the caller waits up to 12 s, so the io thread's own timer normally
// answers first and its more precise error is the one returned.
Status AwaitStatus(Completion<Status>& done, Duration timeout) {
  auto result = done.Take(timeout + kAnswerGrace);
  if (!result) return Fail(Error("connection did not answer", ErrorCode::kDeadlineExceeded));
  return *std::move(result);
}

Error BeastError(const beast::error_code& ec) { return Error(ec.message()); }

// Something the transport must be able to stop when it is destroyed. io thread only.
class Abortable {
 public:
  virtual ~Abortable() = default;
  virtual void Abort() = 0;
};

// Code 1000 with reason "bye" gives "close 1000: bye"; without a reason it gives "close 1000".
std::string CloseErrorText(const ws::close_reason& reason) {
  std::string text = fmt::format("close {}", static_cast<int>(reason.code));
  if (!reason.reason.empty()) text += fmt::format(": {}", std::string_view(reason.reason.data(), reason.reason.size()));
  return text;
}

// The ways a peer can vanish without a close frame; EndRead reports them as code 1006.
bool IsAbnormalEnd(const beast::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == ssl::error::stream_truncated;
}

// The websocket's next layer: TCP, or TLS over TCP, chosen at dial time.
// Behind ErasedStream, Beast's websocket and TLS operations are compiled once
// each instead of once per stream type and call site, which was most of this
// file's build time.
class ControlStream {
 public:
  using executor_type = asio::any_io_executor;
  // Asio's own TLS stream: Boost 1.81's beast::ssl_stream declares its
  // teardown twice (a friend and the definition), which clang 16 takes for
  // two overloads, so a clang build could not call it.
  using TlsStream = asio::ssl::stream<beast::tcp_stream>;
  using TeardownHandler = asiostream::ErasedHandler<void(beast::error_code)>;

  // tls: the context of a TLS stream, which must outlive this; null for plain TCP.
  ControlStream(asio::io_context& io, ssl::context* tls) {
    // Exactly one of the two streams is created here and it never changes, so the other methods
    // choose by testing tls_ alone.
    if (tls != nullptr) {
      tls_.emplace(io, *tls);
    } else {
      plain_.emplace(io);
    }
  }

  executor_type get_executor() { return Tcp().get_executor(); }
  // The socket at the bottom, below TLS if there is any. Connecting, the proxy's CONNECT exchange
  // and closing work on it directly.
  beast::tcp_stream& Tcp() { return tls_ ? beast::get_lowest_layer(*tls_) : *plain_; }
  TlsStream* Tls() { return tls_ ? &*tls_ : nullptr; }

  void async_read_some(const asiostream::MutableBufferList& buffers, asiostream::IoHandler handler) {
    if (tls_) {
      tls_->async_read_some(buffers, std::move(handler));
    } else {
      plain_->async_read_some(buffers, std::move(handler));
    }
  }

  void async_write_some(const asiostream::ConstBufferList& buffers, asiostream::IoHandler handler) {
    if (tls_) {
      tls_->async_write_some(buffers, std::move(handler));
    } else {
      plain_->async_write_some(buffers, std::move(handler));
    }
  }

  // Found by Beast's websocket code through argument-dependent lookup.
  template <class Handler>
  friend void async_teardown(beast::role_type role, asiostream::ErasedStream<ControlStream>& stream,
                             Handler&& handler) {
    // The handler is erased here so that Teardown can be an ordinary function instead of one
    // instance per handler type.
    auto& self = stream.next_layer();
    self.Teardown(role, asiostream::Erase<void(beast::error_code)>(self.get_executor(), std::forward<Handler>(handler)));
  }
  friend void beast_close_socket(ControlStream& stream) {
    beast::error_code ignored;
    stream.Tcp().socket().close(ignored);
  }

 private:
  void Teardown(beast::role_type role, TeardownHandler handler) {
    using beast::websocket::async_teardown;
    if (tls_) {
      async_teardown(role, *tls_, std::move(handler));
    } else {
      async_teardown(role, *plain_, std::move(handler));
    }
  }

  std::optional<beast::tcp_stream> plain_;
  std::optional<TlsStream> tls_;
};

// One connection, used by callers on any thread and by the io thread. Posted closures and pending
// operations hold a shared_ptr to it, so it outlives whatever is still in flight. Whoever closes
// the socket first records the reason in broken_; the operations that then fail report that reason
// instead of the bare socket error.
class Session final : public Connection, public Abortable, public std::enable_shared_from_this<Session> {
 public:
  // tls: the context of a TLS connection, null for plain TCP.
  Session(asio::io_context& io, std::shared_ptr<ssl::context> tls, const DialOptions& options)
      : io_(io),
        tls_(std::move(tls)),
        ws_(io, tls_.get()),
        pong_wait_(options.pong_wait),
        max_message_size_(options.max_message_size),
        deadline_timer_(io),
        write_timer_(io),
        ping_timer_(io),
        close_timer_(io) {}

  // No permessage-deflate: it is never offered, and leaving it out keeps its code out of the build.
  using Stream = ws::stream<asiostream::ErasedStream<ControlStream>, false>;

  Stream& stream() { return ws_; }
  // Two layers below the websocket: the ErasedStream first, then the ControlStream it wraps.
  ControlStream& Control() { return ws_.next_layer().next_layer(); }

  void StartReading(ConnectionEvents events) override {
    // Must come before WaitForDeadline runs: deadline_ starts at zero, which would otherwise count
    // as a deadline already passed.
    RenewReadDeadline();
    asio::post(io_, [self = shared_from_this(), events = std::move(events)]() mutable {
      self->events_ = std::move(events);
      // The socket can be closed between the dial and this closure. No read would then be pending
      // to report it, so the end is delivered from here.
      if (self->socket_closed_) {
        self->EndRead(asio::error::operation_aborted);
        return;
      }
      // The callback is stored inside ws_, a member of the session; a shared_ptr in it would be a
      // cycle that keeps the session alive for good.
      std::weak_ptr<Session> weak = self;
      self->ws_.control_callback([weak](ws::frame_type kind, beast::string_view) {
        if (kind != ws::frame_type::pong) return;
        if (auto session = weak.lock()) session->RenewReadDeadline();
      });
      self->WaitForDeadline();
      self->ReadSome();
    });
  }

  void RenewReadDeadline() override {
    // Only the stored time moves; the running timer is left alone and WaitForDeadline rereads the
    // value when it fires. Relaxed order is enough because no other data is published through this
    // atomic.
    deadline_.store((Clock::now() + pong_wait_).time_since_epoch().count(), std::memory_order_relaxed);
  }

  // Blocks until the io thread answers, so it must not be called on that thread. Calls must not
  // overlap: Beast allows one outstanding message write, and write_timer_ can time only one.
  Status WriteText(std::string text, Duration timeout) override {
    auto done = std::make_shared<Completion<Status>>();
    // Beast keeps a reference to the bytes until the write completes, which may be after the
    // caller gave up waiting; the shared string lives as long as the completion handler.
    auto data = std::make_shared<std::string>(std::move(text));
    asio::post(io_, [self = shared_from_this(), done, data, timeout] {
      if (self->socket_closed_) {
        done->Set(Fail(Error("use of closed connection", ErrorCode::kClosed)));
        return;
      }
      self->ArmWriteTimer(self->write_timer_, timeout);
      self->ws_.text(true);
      self->ws_.async_write(asio::buffer(*data), [self, done, data](beast::error_code ec, std::size_t) {
        // Without this the timer would fire later and close a healthy connection.
        self->write_timer_.cancel();
        done->Set(self->WriteResult(ec));
      });
    });
    return AwaitStatus(*done, timeout);
  }

  // A ping may be in flight beside a text write, hence its own timer: with a shared one, whichever
  // finished first would cancel the other's deadline.
  Status WritePing(Duration timeout) override {
    auto done = std::make_shared<Completion<Status>>();
    asio::post(io_, [self = shared_from_this(), done, timeout] {
      if (self->socket_closed_) {
        done->Set(Fail(Error("use of closed connection", ErrorCode::kClosed)));
        return;
      }
      self->ArmWriteTimer(self->ping_timer_, timeout);
      self->ws_.async_ping({}, [self, done](beast::error_code ec) {
        self->ping_timer_.cancel();
        done->Set(self->WriteResult(ec));
      });
    });
    return AwaitStatus(*done, timeout);
  }

  Status Close(int code, Duration timeout) override {
    auto done = std::make_shared<Completion<Status>>();
    asio::post(io_, [self = shared_from_this(), done, code, timeout] {
      if (self->socket_closed_) {
        done->Set(Fail(Error("use of closed connection", ErrorCode::kClosed)));
        return;
      }
      // Set before anything fails, so a pending read or write reports this close; an earlier
      // reason is kept.
      if (!self->broken_) self->broken_ = Error("connection closed");
      // The peer's answering close frame is waited for only briefly; the socket
      // is closed either way.
      auto finish = [self, done, closed = std::make_shared<bool>(false)] {
        // Both the timer and async_close end here. The lambda is copied into each handler, so the
        // flag is shared through a pointer; a plain captured bool would be separate in each copy.
        if (std::exchange(*closed, true)) return;
        self->close_timer_.cancel();
        done->Set(self->CloseSocket());
      };
      self->close_timer_.expires_after(timeout);
      self->close_timer_.async_wait([finish](beast::error_code ec) {
        if (!ec) finish();
      });
      self->ws_.async_close(ws::close_reason(static_cast<std::uint16_t>(code)),
                            [finish](beast::error_code) { finish(); });
    });
    return AwaitStatus(*done, timeout);
  }

  // Returns at once and sends no close frame. The pending read then fails, and EndRead delivers
  // the reason set here.
  void Drop() override {
    asio::post(io_, [self = shared_from_this()] {
      if (!self->broken_) self->broken_ = Error("connection closed");
      (void)self->CloseSocket();
    });
  }

  // Already on the io thread, so it closes directly instead of posting. Pending operations then
  // complete with errors and release their references to the session.
  void Abort() override {
    if (!broken_) broken_ = Error("transport shut down", ErrorCode::kClosed);
    (void)CloseSocket();
  }

  // Closes the socket once; later calls succeed without doing anything, so the
  // first closer's result is the one reported.
  Status CloseSocket() {
    if (socket_closed_) return {};
    socket_closed_ = true;
    // The pending wait holds a shared_ptr to the session and would keep it alive until the read
    // deadline, up to pong_wait_ later.
    deadline_timer_.cancel();
    beast::error_code ec;
    Control().Tcp().socket().close(ec);
    if (ec) return Fail(BeastError(ec));
    return {};
  }

 private:
  // Expiry closes the whole connection, because a message written in part cannot be abandoned and
  // followed by another. The stalled operation then completes with an error, which WriteResult
  // turns into the reason recorded here.
  void ArmWriteTimer(asio::steady_timer& timer, Duration timeout) {
    timer.expires_after(timeout);
    timer.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      if (!self->broken_) self->broken_ = Error("write deadline passed", ErrorCode::kDeadlineExceeded);
      (void)self->CloseSocket();
    });
  }

  // A write that completed counts as a success even if the connection has broken since. On failure
  // our own reason goes before the socket's error, which would only say that the operation was
  // cancelled.
  Status WriteResult(const beast::error_code& ec) {
    if (!ec) return {};
    if (broken_) return Fail(*broken_);
    return Fail(BeastError(ec));
  }

  // Sleeps until the deadline as it stands now and checks again on waking. With a pong_wait of 60
  // s and a pong at 50 s, the timer fires at 60 s, finds the deadline moved to 110 s and sleeps
  // until then.
  void WaitForDeadline() {
    const auto deadline = Clock::time_point(Clock::duration(deadline_.load(std::memory_order_relaxed)));
    deadline_timer_.expires_at(deadline);
    deadline_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->socket_closed_) return;
      const auto now = Clock::now();
      if (now < Clock::time_point(Clock::duration(self->deadline_.load(std::memory_order_relaxed)))) {
        self->WaitForDeadline();
        return;
      }
      // The owner may hold off the deadline; each time it does, the peer gets another full
      // pong_wait_ before the question is asked again.
      if (self->events_.deadline_held && self->events_.deadline_held()) {
        self->RenewReadDeadline();
        self->WaitForDeadline();
        return;
      }
      if (!self->broken_) self->broken_ = Error("read deadline passed", ErrorCode::kDeadlineExceeded);
      (void)self->CloseSocket();
    });
  }

  // One read is outstanding at a time: OnRead starts the next only after it has dealt with this
  // one.
  void ReadSome() {
    ws_.async_read_some(buffer_, kReadChunk, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->OnRead(ec, n);
    });
  }

  void OnRead(const beast::error_code& ec, std::size_t n) {
    if (ec) {
      EndRead(ec);
      return;
    }
    message_size_ += n;
    // An oversized message is read to its end but not kept, so the stream stays aligned on
    // messages. With a limit of 100, pieces of 64 and 50 bytes make 114 and set the flag. The
    // buffer is cleared after each further piece, which bounds memory to the limit plus one chunk.
    if (message_size_ > max_message_size_) {
      too_large_ = true;
      buffer_.clear();
    }
    if (ws_.is_message_done()) {
      // An oversized message is still delivered, with an empty payload and its full size.
      Frame frame{.binary = ws_.got_binary(), .too_large = too_large_, .size = message_size_};
      if (!too_large_) frame.payload = beast::buffers_to_string(buffer_.data());
      buffer_.clear();
      message_size_ = 0;
      too_large_ = false;
      RenewReadDeadline();
      // Runs on the io thread. A handler that called WriteText, WritePing or Close here would wait
      // for work that this very thread has to do.
      if (events_.on_frame) events_.on_frame(std::move(frame));
    }
    // Another handler may have closed the socket after this read completed; with no further read
    // to fail, the end must be reported here.
    if (!socket_closed_) {
      ReadSome();
    } else {
      EndRead(asio::error::operation_aborted);
    }
  }

  // Chooses the reason in order of precedence: the peer's close frame, then our own reason for
  // closing, then a lost connection, then whatever error Beast gave.
  void EndRead(const beast::error_code& ec) {
    ReadEnd end;
    // A close frame from the peer sets the reason; Beast may still report the
    // teardown's socket error (ENOTCONN when the peer hung up first) instead of closed.
    if (ec == ws::error::closed || ws_.reason().code != ws::close_code::none) {
      end.close_code = ws_.reason().code;
      end.error = Error(CloseErrorText(ws_.reason()));
    } else if (broken_) {
      end.error = *broken_;
    } else if (IsAbnormalEnd(ec)) {
      // 1006 is the code the websocket protocol reserves for a connection lost without a close
      // frame; it is never sent on the wire.
      end.close_code = 1006;
      end.error = Errorf("close 1006 (abnormal closure): {}", ec.message());
    } else {
      end.error = BeastError(ec);
    }
    (void)CloseSocket();
    close_timer_.cancel();
    // Clearing events_ before the call releases whatever the callbacks captured, including any
    // reference back to this session, and means on_end cannot be called twice.
    auto on_end = std::move(events_.on_end);
    events_ = {};
    if (on_end) on_end(std::move(end));
  }

  asio::io_context& io_;
  std::shared_ptr<ssl::context> tls_;  // outlives ws_, which refers to it
  Stream ws_;
  const Duration pong_wait_;
  const std::uint64_t max_message_size_;
  std::atomic<Clock::rep> deadline_{0};  // read deadline, written from any thread

  // io thread only:
  asio::steady_timer deadline_timer_;
  asio::steady_timer write_timer_;
  asio::steady_timer ping_timer_;
  asio::steady_timer close_timer_;
  ConnectionEvents events_;
  beast::flat_buffer buffer_;
  std::uint64_t message_size_ = 0;
  bool too_large_ = false;
  bool socket_closed_ = false;
  std::optional<Error> broken_;  // why we closed the socket ourselves
};

using DialOutcome = std::expected<std::shared_ptr<Connection>, DialError>;

bool IsAddress(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// A colon in the host marks an IPv6 literal, which needs brackets: "::1" and "443" give
// "[::1]:443", while "localhost" gives "localhost:443".
std::string HostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// resolve -> connect -> [proxy CONNECT] -> [TLS handshake] -> opening handshake.
class Dialer final : public Abortable, public std::enable_shared_from_this<Dialer> {
 public:
  Dialer(asio::io_context& io, std::shared_ptr<Session> session, DialTarget target, DialOptions options,
         std::shared_ptr<Completion<DialOutcome>> done)
      : resolver_(io),
        timer_(io),
        session_(std::move(session)),
        target_(std::move(target)),
        options_(std::move(options)),
        done_(std::move(done)) {}

  // One timer bounds the whole dial, not each step. Every step's handler either starts the next
  // step or calls Finish, and holds a shared_ptr that keeps the dialer alive in between.
  void Start() {
    timer_.expires_after(options_.timeout);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->Finish(DialError{Error("dial timed out", ErrorCode::kDeadlineExceeded)});
    });
    // With a proxy only the proxy's name is resolved here, so the address checks below apply to
    // the proxy; the target's name goes to it unresolved in the CONNECT request.
    const auto& host = options_.proxy ? options_.proxy->host : target_.host;
    const auto& port = options_.proxy ? options_.proxy->port : target_.port;
    resolver_.async_resolve(host, port, [self = shared_from_this()](beast::error_code ec,
                                                                          tcp::resolver::results_type results) {
      if (ec) return self->Finish(DialError{Wrap(BeastError(ec), "failed to resolve")});
      // An address that a tunnel route holds would carry the channel into
      // the tunnel; the one connected to is kept out of the tunnel's routes.
      std::vector<tcp::endpoint> usable;
      std::optional<std::string> refused;
      for (const auto& entry : results) {
        auto address = netstack::Address::Parse(entry.endpoint().address().to_string());
        if (!address) continue;
        // One refused address does not fail the dial while another is usable. Only the last
        // refusal is kept for the error.
        if (auto why = network::EndpointRefusal(*address)) {
          refused = std::move(why);
          continue;
        }
        usable.push_back(entry.endpoint());
      }
      if (usable.empty() && refused) {
        return self->Finish(DialError{Errorf("not connecting to the control server: {}", *refused)});
      }
      auto& socket = self->session_->Control().Tcp().socket();
      asio::async_connect(socket, usable, [self](beast::error_code ec, const tcp::endpoint& connected) {
        if (ec) return self->Finish(DialError{BeastError(ec)});
        // The address is claimed only now because async_connect tries several and this is the one
        // that answered. If the claim fails, Finish closes the new connection.
        if (auto address = netstack::Address::Parse(connected.address().to_string())) {
          if (Status claimed = network::UseEndpoints(std::string(network::kControlServerOwner), {*address});
              !claimed) {
            return self->Finish(DialError{Wrap(claimed.error(), "not connecting to the control server")});
          }
        }
        if (self->options_.proxy) {
          self->ProxyConnect();
        } else {
          self->SecureLayer();
        }
      });
    });
  }

  void Abort() override { Finish(DialError{Error("dial cancelled", ErrorCode::kCancelled)}); }

 private:
  void ProxyConnect() {
    const auto authority = HostPort(target_.host, target_.port);
    // 11 is Beast's notation for HTTP/1.1. The request is a member because async_write refers to
    // it until it completes.
    proxy_request_ = {http::verb::connect, authority, 11};
    proxy_request_.set(http::field::host, authority);
    if (!options_.proxy->authorization.empty())
      proxy_request_.set(http::field::proxy_authorization, options_.proxy->authorization);
    auto& tcp_stream = session_->Control().Tcp();
    http::async_write(tcp_stream, proxy_request_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->Finish(DialError{Wrap(BeastError(ec), "proxy")});
      self->proxy_response_.emplace();
      self->proxy_response_->skip(true);  // a CONNECT answer has no body
      http::async_read_header(self->session_->Control().Tcp(), self->proxy_buffer_,
                              *self->proxy_response_, [self](beast::error_code ec, std::size_t) {
                                if (ec) return self->Finish(DialError{Wrap(BeastError(ec), "proxy")});
                                const auto status = self->proxy_response_->get().result_int();
                                if (status != 200)
                                  return self->Finish(DialError{Errorf("proxy refused the tunnel: status {}", status)});
                                self->SecureLayer();
                              });
    });
  }

  void SecureLayer() {
    auto* tls = session_->Control().Tls();
    if (tls == nullptr) return Upgrade();
    SSL* handle = tls->native_handle();
    // The certificate is checked against the target, also behind a proxy. An address is matched
    // against the certificate's IP entries and sent without SNI, which carries only host names; a
    // name is used for both SNI and the match.
    if (IsAddress(target_.host)) {
      if (!options_.tls.skip_verify) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), target_.host.c_str());
    } else {
      SSL_set_tlsext_host_name(handle, target_.host.c_str());
      if (!options_.tls.skip_verify) SSL_set1_host(handle, target_.host.c_str());
    }
    tls->async_handshake(ssl::stream_base::client, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->Finish(DialError{Wrap(BeastError(ec), "tls handshake")});
      self->Upgrade();
    });
  }

  // Last step, over TCP or finished TLS. Beast's own timeouts and pings are switched off because
  // the dial timer bounds the handshake, and the session keeps its own deadlines afterwards.
  void Upgrade() {
    auto& stream = session_->stream();
    stream.set_option(ws::stream_base::timeout{
        .handshake_timeout = ws::stream_base::none(),
        .idle_timeout = ws::stream_base::none(),
        .keep_alive_pings = false,
    });
    stream.read_message_max(0);  // the session enforces its own limit and keeps the connection
    // Only the headers of the opening handshake itself: no Beast user agent.
    stream.set_option(ws::stream_base::decorator([](ws::request_type& request) {
      request.erase(http::field::user_agent);
    }));
    stream.async_handshake(response_, target_.authority, target_.target,
                           [self = shared_from_this()](beast::error_code ec) {
                             // The server answered with ordinary HTTP instead of switching
                             // protocols. The status also goes into the DialError as a number, so
                             // the caller need not parse the text.
                             if (ec == ws::error::upgrade_declined) {
                               const int status = self->response_.result_int();
                               return self->Finish(
                                   DialError{Errorf("bad handshake (status {})", status), status});
                             }
                             if (ec) return self->Finish(DialError{BeastError(ec)});
                             self->Finish(DialOutcome(self->session_));
                           });
  }

  // The timer, a step's handler and Abort can all arrive here, and the first decides. Cancelling
  // the timer and resolver lets their handlers release the dialer; on failure, closing the socket
  // does the same for a connect or handshake in progress.
  void Finish(DialOutcome outcome) {
    if (std::exchange(finished_, true)) return;
    timer_.cancel();
    resolver_.cancel();
    if (!outcome) (void)session_->CloseSocket();
    done_->Set(std::move(outcome));
  }
  void Finish(DialError error) { Finish(DialOutcome(std::unexpected(std::move(error)))); }

  tcp::resolver resolver_;
  asio::steady_timer timer_;
  std::shared_ptr<Session> session_;
  DialTarget target_;
  DialOptions options_;
  std::shared_ptr<Completion<DialOutcome>> done_;
  ws::response_type response_;
  http::request<http::empty_body> proxy_request_;
  std::optional<http::response_parser<http::empty_body>> proxy_response_;
  beast::flat_buffer proxy_buffer_;
  bool finished_ = false;
};

// With skip_verify the function returns before ca_file is looked at. Otherwise ca_file adds to the
// system's certificates rather than replacing them, and a file that cannot be loaded throws and
// becomes the returned error.
Result<std::shared_ptr<ssl::context>> MakeTlsContext(const TlsSettings& settings) {
  try {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    if (settings.skip_verify) {
      context->set_verify_mode(ssl::verify_none);
      return context;
    }
    context->set_verify_mode(ssl::verify_peer);
    context->set_default_verify_paths();
    if (!settings.ca_file.empty()) context->load_verify_file(settings.ca_file);
    return context;
  } catch (const boost::system::system_error& e) {
    return Fail(Wrap(Error(e.code().message()), "failed to set up TLS"));
  }
}

}  // namespace

struct Transport::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::weak_ptr<Abortable>> live;  // io thread only
  std::thread thread;

  // thread is declared last, so io, work and live are already constructed when Run starts using
  // them.
  Impl() : thread([this] { Run(); }) {}

  ~Impl() {
    // Posted because live belongs to the io thread. Closing every session and dial makes their
    // operations complete; once the work guard is gone too, run() returns when the handlers are
    // drained, and the join ends.
    asio::post(io, [this] {
      for (auto& item : live)
        if (auto abortable = item.lock()) abortable->Abort();
      live.clear();
    });
    work.reset();
    thread.join();
  }

  void Run() {
    // An exception leaving run() does not stop the io_context, so it can be entered again without
    // a restart. A normal return means no work is left.
    for (;;) {
      try {
        io.run();
        return;
      } catch (...) {
        // A completion handler threw; the others must still run.
      }
    }
  }

  // io thread only.
  void Track(std::weak_ptr<Abortable> item) {
    // Pruned at each new entry, so the list does not grow with every past connection. Entries are
    // weak so that tracking keeps nothing alive.
    std::erase_if(live, [](const std::weak_ptr<Abortable>& w) { return w.expired(); });
    live.push_back(std::move(item));
  }

  DialOutcome Dial(const task::Context& ctx, std::shared_ptr<Session> session, const DialTarget& target,
                   const DialOptions& options) {
    auto done = std::make_shared<Completion<DialOutcome>>();
    auto dialer = std::make_shared<Dialer>(io, session, target, options, done);
    // Tracked before the start, so a shutdown during the dial finds both and aborts them.
    asio::post(io, [this, dialer, session] {
      Track(session);
      Track(dialer);
      dialer->Start();
    });
    // This thread gives up its references: the closure and pending handlers alone keep the dialer
    // alive, and a cancellation after the dial has ended finds nothing to abort.
    std::weak_ptr<Dialer> weak = dialer;
    dialer.reset();
    session.reset();
    // Cancellation may come from another thread, so the abort is posted. It completes done through
    // Finish, which wakes the Take below without waiting for the timeout.
    auto cancel = ctx.AfterCancel([this, weak] {
      asio::post(io, [weak] {
        if (auto d = weak.lock()) d->Abort();
      });
    });
    auto outcome = done->Take(options.timeout + kAnswerGrace);
    if (!outcome) return std::unexpected(DialError{Error("dial did not answer", ErrorCode::kDeadlineExceeded)});
    return *std::move(outcome);
  }
};

Transport::Transport() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to destroy it.
Transport::~Transport() = default;

std::expected<std::shared_ptr<Connection>, DialError> Transport::Dial(const task::Context& ctx,
                                                                      const DialTarget& target,
                                                                      const DialOptions& options) {
  // Stays null for a plain connection, which is how the session's ControlStream knows to leave out
  // TLS. Each TLS dial builds its own context.
  std::shared_ptr<ssl::context> tls;
  if (target.tls) {
    auto made = MakeTlsContext(options.tls);
    if (!made) return std::unexpected(DialError{made.error()});
    tls = *std::move(made);
  }
  auto session = std::make_shared<Session>(impl_->io, std::move(tls), options);
  return impl_->Dial(ctx, std::move(session), target, options);
}

}  // namespace korvel::engine::websocket::internal
