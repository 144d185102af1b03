// The only file that includes Boost.Beast: a Beast TU is slow to compile.
#include "engine/api/http_server.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "engine/internal/logger/logger.h"
#include "lib/asiostream/erased_stream.h"

namespace korvel::engine::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
// Unix and TCP listeners share one socket type, so that the HTTP code is
// compiled once rather than once per protocol.
using Protocol = asio::generic::stream_protocol;
using Socket = Protocol::socket;

// Posts replies from handler threads onto the io thread until the server stops.
struct Poster {
  std::mutex mu;  // guards io; leaf lock
  asio::io_context* io = nullptr;

  template <class Fn>
  void Post(Fn fn) {
    // The lock is held across the post, because Stop clears io under the same mutex: a handler
    // thread can't see a live pointer and then post to an io_context already gone. asio::post only
    // queues fn, so fn never runs under this lock.
    std::lock_guard lock(mu);
    if (io != nullptr) asio::post(*io, std::move(fn));
  }
};

// The part of a session that Shared needs for its table and for closing; it lets Shared be defined
// before Session, which points back to Shared.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual void Close() = 0;
};

// What the acceptor and every session share. Touched only on the io thread,
// except `root` and `poster`, which are thread-safe.
struct Shared {
  RequestHandler handler;
  HttpServerOptions options;
  task::Context root = task::Context::Background();
  std::shared_ptr<Poster> poster = std::make_shared<Poster>();
  // Open connections, owned here so a reply pending on another thread holds
  // only a weak reference.
  std::map<SessionBase*, std::shared_ptr<SessionBase>> sessions;
  int untrusted_sessions = 0;  // of sessions
  // Set by Acceptor::Start and called at the end of Session::Close, so that a freed place can
  // restart a paused acceptor. Stop clears it before closing the sessions.
  std::function<void()> resume_accepting;
};

// Leaves uid unset for TCP and when the kernel query fails, and IsTrustedPeer treats an unset uid
// as not trusted.
PeerIdentity Identify(int fd, bool unix_socket) {
  PeerIdentity peer;
  peer.unix_socket = unix_socket;
  if (unix_socket) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0) peer.uid = credentials.uid;
  }
  return peer;
}

// One connection, serving one request at a time: Read, OnHeader, OnRead, the handler, Write, Send,
// then Read again or Close. Every step runs on the io thread, so the members need no lock. Pending
// socket operations hold a shared_ptr to the session; the reply function holds only a weak one.
class Session : public SessionBase, public std::enable_shared_from_this<Session> {
 public:
  using TimedStream = beast::basic_stream<Protocol, asio::any_io_executor, beast::unlimited_rate_policy>;

  Session(Socket socket, std::shared_ptr<Shared> shared, PeerIdentity peer, bool untrusted)
      : stream_(std::move(socket)), shared_(std::move(shared)), peer_(std::move(peer)), untrusted_(untrusted) {}

  void Run() { Read(); }

 private:
  TimedStream& Timed() { return stream_.next_layer(); }

  void Read() {
    // A parser handles a single message, so each request gets a new one. buffer_ is kept, since it
    // may already hold the first bytes of the next request.
    parser_.emplace();
    parser_->body_limit(shared_->options.max_body_bytes);
    // Set once for the whole request: OnHeader doesn't renew it, so headers, the 100-continue
    // answer and the body share this one deadline.
    Timed().expires_after(shared_->options.io_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Session::OnHeader, shared_from_this()));
  }

  // Ends the connection on a failed read; true when it did.
  bool ReadFailed(error_code ec) {
    if (!ec) return false;
    // A body over the limit or a malformed request gets an answer before the close. A timeout, a
    // cancelled read or a peer that has gone gets none.
    if (ec == http::error::body_limit) {
      SendAndClose(ErrorReply(413, "request body too large"));
    } else if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
               ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
               ec == asio::error::eof) {
      Close();
    } else {
      SendAndClose(ErrorReply(400, "bad request"));
    }
    return true;
  }

  void OnHeader(error_code ec, size_t) {
    if (ReadFailed(ec)) return;
    auto read_body = [self = shared_from_this()] {
      http::async_read(self->stream_, self->buffer_, *self->parser_,
                       beast::bind_front_handler(&Session::OnRead, self));
    };
    // Clients such as curl hold back larger bodies until they are invited.
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
      // Static, because the asynchronous write still reads these bytes after OnHeader has
      // returned.
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this(), read_body](error_code write_ec, size_t) {
                          if (write_ec) return self->Close();
                          read_body();
                        });
      return;
    }
    read_body();
  }

  void OnRead(error_code ec, size_t) {
    if (ReadFailed(ec)) return;
    // The handler may take as long as it needs; Send sets a new deadline for the reply.
    Timed().expires_never();

    http::request<http::string_body> message = parser_->release();
    HttpRequest request;
    request.method = std::string(message.method_string());
    std::string_view target = message.target();
    // For "/a?b=c" the mark is at 2, giving path "/a" and query "b=c". Without a mark find returns
    // npos, so the path is the whole target and the query stays empty.
    size_t question = target.find('?');
    request.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
    request.authorization = std::string(message[http::field::authorization]);
    request.body = std::move(message.body());
    request.peer = peer_;
    // Kept in members because message is gone by the time Send builds the reply.
    keep_alive_ = message.keep_alive();
    head_ = message.method() == http::verb::head;
    version_ = message.version();

    // Numbers the requests of this connection, so that callbacks of an earlier one are recognised:
    // a reply to request 1 that arrives while request 2 is being handled carries 1 against 2, and
    // Write drops it.
    ++generation_;
    request_context_ = shared_->root.WithCancel();
    WatchForHangUp(generation_);
    std::weak_ptr<Session> weak = shared_from_this();
    std::function<void(HttpResponse)> reply = [weak, poster = shared_->poster,
                                               generation = generation_](HttpResponse response) {
      // Even a reply given inside the handler call, as with the 503 of a full pool, is posted, so
      // Write runs only after OnRead has returned. The weak pointer is locked on the io thread; if
      // the connection is gone, the response is dropped.
      poster->Post([weak, generation, response = std::move(response)]() mutable {
        if (auto self = weak.lock()) self->Write(generation, std::move(response));
      });
    };
    shared_->handler(std::move(request), request_context_, std::move(reply));
  }

  // A peer that hangs up before its reply cancels the request's context.
  // Readable data instead is a pipelined request, read after the reply.
  void WatchForHangUp(uint64_t generation) {
    Timed().socket().async_wait(Socket::wait_read,
                                [self = shared_from_this(), generation](error_code ec) {
                                  // cancel() can come too late for a wait that has already
                                  // completed without an error, so the generation and replied_ are
                                  // checked as well.
                                  if (ec || generation != self->generation_ || self->replied_) return;
                                  char byte;
                                  // MSG_PEEK leaves the byte in the socket for the next Read. 0
                                  // means the peer has closed its sending side, and a negative
                                  // result with EAGAIN or EINTR is a wake-up without news, so the
                                  // watch starts again. With data waiting the watch ends, because
                                  // the socket would stay readable and wake it in a loop.
                                  ssize_t n = ::recv(self->Timed().socket().native_handle(), &byte, 1,
                                                     MSG_PEEK | MSG_DONTWAIT);
                                  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                                    // Only the context is cancelled; the session stays open, and
                                    // the handler's reply is still written if it comes.
                                    self->request_context_.Cancel();
                                  } else if (n < 0) {
                                    self->WatchForHangUp(generation);
                                  }
                                });
  }

  void Write(uint64_t generation, HttpResponse response) {
    if (generation != generation_ || replied_) return;
    replied_ = true;
    error_code ignored;
    // This cancels every pending operation on the socket, so it must come before Send starts its
    // write.
    Timed().socket().cancel(ignored);  // ends the hang-up watch
    Send(std::move(response), keep_alive_);
  }

  void Send(HttpResponse response, bool keep_alive) {
    // Shared with the completion handler, because async_write only refers to the message and needs
    // it alive until the write ends.
    auto message = std::make_shared<http::response<http::string_body>>();
    message->version(version_);
    message->result(static_cast<unsigned>(response.status));
    // set replaces a field of the same name, so of two equal names in response.headers the last
    // one wins.
    for (auto& [name, value] : response.headers) message->set(name, value);
    message->keep_alive(keep_alive);
    if (head_) {
      // A reply to HEAD announces the body's length without sending it.
      message->content_length(response.body.size());
    } else {
      message->body() = std::move(response.body);
      message->prepare_payload();
    }
    Timed().expires_after(shared_->options.io_timeout);
    http::async_write(stream_, *message,
                      [self = shared_from_this(), message, keep_alive](error_code ec, size_t) {
                        self->request_context_.Cancel();  // done: drop its registrations
                        if (ec || !keep_alive) return self->Close();
                        // Reset only after the reply is fully written. The next request is read
                        // from here, so pipelined requests are answered one by one and in order.
                        self->replied_ = false;
                        self->Read();
                      });
  }

  // For errors found while reading, before any handler has the request. No reply function exists
  // for it, so this calls Send directly instead of going through Write.
  void SendAndClose(HttpResponse response) {
    replied_ = true;
    Send(std::move(response), false);
  }

  void Close() override {
    // Failed reads, finished writes and Stop can all lead here for the same session; only the
    // first call may release its place.
    if (closed_) return;
    closed_ = true;
    request_context_.Cancel();
    error_code ignored;
    Timed().socket().shutdown(Socket::shutdown_send, ignored);
    Timed().close();
    auto keep = shared_from_this();  // the table may hold the last reference
    // The count falls only if the session was still in the table, which keeps untrusted_sessions
    // equal to the untrusted entries there.
    if (shared_->sessions.erase(this) != 0 && untrusted_) --shared_->untrusted_sessions;
    if (shared_->resume_accepting) shared_->resume_accepting();
  }

  // Erased: the socket reads and writes under every HTTP operation compile once.
  asiostream::ErasedStream<TimedStream> stream_;
  std::shared_ptr<Shared> shared_;
  PeerIdentity peer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  task::Context request_context_ = task::Context::Background();
  uint64_t generation_ = 0;
  // True from the moment a reply is accepted until it has been written.
  bool replied_ = false;
  bool keep_alive_ = false;
  bool head_ = false;
  // Beast writes HTTP/1.1 as 11; this value serves error replies sent before a first request has
  // been parsed.
  unsigned version_ = 11;
  const bool untrusted_;
  bool closed_ = false;
};

// Accepts connections with at most one accept pending. After each one it accepts again, waits on
// retry_ after an error, or pauses when the table is full until a closing session resumes it.
class Acceptor : public std::enable_shared_from_this<Acceptor> {
 public:
  Acceptor(asio::io_context& io, int fd, const Protocol& protocol, std::shared_ptr<Shared> shared, bool unix_socket)
      : acceptor_(io), retry_(io), shared_(std::move(shared)), unix_socket_(unix_socket) {
    // The acceptor owns fd from here on. A failure throws, and HttpServer::Start turns that into
    // an error result.
    acceptor_.assign(protocol, fd);
  }

  void Start() {
    // Weak, because the acceptor holds Shared and Shared stores this closure; a strong pointer
    // would keep both alive forever.
    std::weak_ptr<Acceptor> weak = shared_from_this();
    shared_->resume_accepting = [weak] {
      // Acts only when paused: in any other state an accept or a retry is already pending, and a
      // second one would run beside it.
      if (auto self = weak.lock(); self && self->paused_) {
        self->paused_ = false;
        self->Accept();
      }
    };
    Accept();
  }

  void Close() {
    error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
  }

 private:
  void Accept() {
    acceptor_.async_accept(beast::bind_front_handler(&Acceptor::OnAccept, shared_from_this()));
  }

  void OnAccept(error_code ec, Socket socket) {
    // An accept that completed just before Close arrives without an abort error, hence the second
    // test.
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors or memory: wait a little instead of spinning.
      internal::logger::Error("HTTP server error: {}", ec.message());
      retry_.expires_after(std::chrono::milliseconds(100));
      // Close cancels this timer, which sets wait_ec and ends the loop.
      retry_.async_wait([self = shared_from_this()](error_code wait_ec) {
        if (!wait_ec) self->Accept();
      });
      return;
    }
    {
      PeerIdentity peer = Identify(socket.native_handle(), unix_socket_);
      const auto& options = shared_->options;
      // Decided once per connection, at accept. Without a trusted callback every peer counts as
      // untrusted.
      const bool untrusted = !options.trusted || !options.trusted(peer);
      // With 64 connections and 16 reserved, untrusted peers may hold 64 - 16 = 48: the 49th is
      // refused, while trusted ones are accepted until the total reaches 64.
      if (!untrusted || shared_->untrusted_sessions < options.max_connections - options.reserved_connections) {
        auto session = std::make_shared<Session>(std::move(socket), shared_, std::move(peer), untrusted);
        // Entered and counted before Run, so that Close finds the entry to remove.
        shared_->sessions.emplace(session.get(), session);
        if (untrusted) ++shared_->untrusted_sessions;
        session->Run();
      }  // else the socket closes here: the rest is kept for trusted peers
    }
    // Counts trusted and untrusted sessions together. No accept is pending while paused, so new
    // connections stay with the kernel.
    if (static_cast<int>(shared_->sessions.size()) >= shared_->options.max_connections) {
      paused_ = true;  // the next Close resumes
      return;
    }
    Accept();
  }

  asio::basic_socket_acceptor<Protocol> acceptor_;
  asio::steady_timer retry_;
  std::shared_ptr<Shared> shared_;
  bool unix_socket_;
  bool paused_ = false;
};

}  // namespace

// io is declared first and so destroyed last, since the sockets and timers reachable from shared
// and close_acceptor refer to it.
struct HttpServer::Impl {
  asio::io_context io{1};
  // Keeps run() going while every connection waits on a handler thread.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::function<void()> close_acceptor;
  std::jthread thread;
  bool stopped = false;
};

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { Stop(); }

Result<std::unique_ptr<HttpServer>> HttpServer::Start(fsutil::UniqueFd listener, RequestHandler handler,
                                                      HttpServerOptions options) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  // Reads the address family from the socket itself, so the caller needn't say whether it is unix
  // or TCP.
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return Fail(ErrnoError(errno));
  }
  auto impl = std::make_shared<Impl>();
  impl->shared->handler = std::move(handler);
  impl->shared->options = options;
  impl->shared->root = task::Context::Background().WithCancel();
  impl->shared->poster->io = &impl->io;
  try {
    const bool unix_socket = local.ss_family == AF_UNIX;
    const Protocol protocol(local.ss_family, unix_socket ? 0 : IPPROTO_TCP);
    auto acceptor = std::make_shared<Acceptor>(impl->io, listener.Release(), protocol, impl->shared, unix_socket);
    acceptor->Start();
    impl->close_acceptor = [acceptor] { acceptor->Close(); };
  } catch (const boost::system::system_error& e) {
    return Failf("failed to serve the listener: {}", e.code().message());
  }
  // Started last: all of Shared is filled in and the first accept is queued before the io thread
  // exists, so none of that needs a lock. The raw pointer stays valid because Stop joins the
  // thread before Impl is released.
  impl->thread = std::jthread([io = &impl->io] { io->run(); });
  return std::make_unique<HttpServer>(std::move(impl));
}

// Must not be called from the io thread, which it joins.
void HttpServer::Stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  {
    // Comes first, so that handler threads can no longer post to io while it shuts down.
    std::lock_guard lock(impl_->shared->poster->mu);
    impl_->shared->poster->io = nullptr;
  }
  impl_->shared->root.Cancel();
  // Sessions and the acceptor belong to the io thread, so closing them is posted there rather than
  // done here.
  asio::post(impl_->io, [impl = impl_.get()] {
    if (impl->close_acceptor) impl->close_acceptor();
    impl->close_acceptor = nullptr;
    impl->shared->resume_accepting = nullptr;
    // Iterates over a copy, because each Close erases its entry from the shared table; the copy
    // also keeps the sessions alive during the loop.
    auto sessions = impl->shared->sessions;
    for (auto& [raw, session] : sessions) session->Close();
    // Needed because the work guard would otherwise keep run() from returning, and the join below
    // would never finish.
    impl->io.stop();
  });
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace korvel::engine::api
