// The only Boost.Beast file of the auth daemon.
//
// One io thread (the caller's) does all socket and TLS work; handlers run on a
// small thread pool and post their replies back. Each connection goes through
// handshake -> (idle ->) header -> body -> handler -> reply, and the deadline of
// its stream is set per phase the way Go's http.Server times a connection:
// the handshake and a request's header within read_header_timeout, the whole
// request within read_timeout of its first byte, the reply within
// write_timeout of the header's end, the next request within idle_timeout.
#include "cli/internal/authdaemon/https_server.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <map>
#include <memory>
#include <set>

#include "lib/fsutil/unique_fd.h"

namespace korvel::cli::authdaemon {

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 4096;

bool EqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// A peer that went away or ran out of time: close without a reply.
bool IsHangUp(const error_code& ec) {
  return ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
         ec == ssl::error::stream_truncated;
}

class Session;

// What the acceptor and every connection share. Members are touched on the io
// thread only, except pool and handler_ctx, which are thread-safe.
struct Shared {
  // Declared first so that it goes last: TLS streams refer to it.
  ssl::context tls{ssl::context::tls_server};
  asio::io_context io{1};
  HeadCheck check;
  Handler handler;
  HttpsServerOptions options;
  std::unique_ptr<asio::thread_pool> pool;
  // Cancelled only when a stop gives up waiting for requests in progress.
  task::Context handler_ctx = task::Context::Background().WithCancel();
  bool stopping = false;
  std::set<std::shared_ptr<Session>> sessions;
  std::function<void()> session_closed;  // set by a stop
  // Sessions not yet past the head check, in all and by source address.
  size_t unauthenticated = 0;
  std::map<asio::ip::address, size_t> unauthenticated_by_source;
};

// The peer's address, IPv4 for an IPv4-mapped IPv6 one (the listener is dual-stack).
std::optional<asio::ip::address> SourceOf(const tcp::socket& socket) {
  error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  if (ec) return std::nullopt;
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

// Counts a new connection against the caps before authentication; false when
// either is reached.
bool CountUnauthenticated(Shared& shared, const asio::ip::address& source) {
  size_t& from_source = shared.unauthenticated_by_source[source];
  if (shared.unauthenticated >= shared.options.max_unauthenticated ||
      from_source >= shared.options.max_unauthenticated_per_source) {
    if (from_source == 0) shared.unauthenticated_by_source.erase(source);
    return false;
  }
  ++from_source;
  ++shared.unauthenticated;
  return true;
}

void UncountUnauthenticated(Shared& shared, const asio::ip::address& source) {
  --shared.unauthenticated;
  if (auto it = shared.unauthenticated_by_source.find(source); it != shared.unauthenticated_by_source.end()) {
    if (--it->second == 0) shared.unauthenticated_by_source.erase(it);
  }
}

HttpRequest Head(const http::request<http::string_body>& message) {
  HttpRequest request;
  request.method = std::string(message.method_string());
  std::string_view target = message.target();
  request.path = std::string(target.substr(0, target.find('?')));
  for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
  return request;
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  // source: the address counted against the caps before authentication.
  Session(tcp::socket socket, Shared& shared, asio::ip::address source)
      : stream_(beast::tcp_stream(std::move(socket)), shared.tls), shared_(shared), unauthenticated_(source) {}

  void Start() {
    Lowest().expires_after(shared_.options.read_header_timeout);
    stream_.async_handshake(ssl::stream_base::server, [self = shared_from_this()](error_code ec) {
      if (ec) return self->Close();
      self->BeginRequest();
    });
  }

  // Not inside a request: a stop may close it at once.
  bool Idle() const { return state_ == State::kNew || state_ == State::kIdle; }

  void Close() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    Lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    Lowest().close();
    Authenticated();
    auto self = shared_from_this();  // the set may hold the last reference
    shared_.sessions.erase(self);
    if (shared_.session_closed) shared_.session_closed();
  }

 private:
  enum class State { kNew, kIdle, kReading, kActive };

  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }
  // Past the head check once (or closed): no longer counted against the caps.
  void Authenticated() {
    if (!unauthenticated_) return;
    UncountUnauthenticated(shared_, *unauthenticated_);
    unauthenticated_.reset();
  }
  const HttpsServerOptions& Options() const { return shared_.options; }

  void WaitForRequest() {
    if (buffer_.size() > 0) return BeginRequest();  // pipelined
    state_ = State::kIdle;
    if (shared_.stopping) return Close();
    Lowest().expires_after(Options().idle_timeout);
    stream_.async_read_some(buffer_.prepare(kReadChunk), [self = shared_from_this()](error_code ec, size_t n) {
      if (ec) return self->Close();
      self->buffer_.commit(n);
      self->BeginRequest();
    });
  }

  void BeginRequest() {
    state_ = State::kReading;
    start_ = Clock::now();
    write_deadline_.reset();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(Options().max_header_bytes));
    // The body limit is set once the head has passed the check, so that a
    // refused request is answered as refused whatever length it announces.
    parser_->body_limit(boost::none);
    Lowest().expires_at(start_ + std::min(Options().read_header_timeout, Options().read_timeout));
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(error_code ec) {
    write_deadline_ = Clock::now() + Options().write_timeout;
    if (ec == http::error::header_limit) return Refuse(TextError(431, "Request Header Fields Too Large"));
    if (IsHangUp(ec)) return Close();
    if (ec) return Refuse(TextError(400, "Bad Request"));
    auto& message = parser_->get();
    version_ = message.version();
    head_method_ = message.method() == http::verb::head;
    if (auto refusal = shared_.check(Head(message))) {
      // A body left unread would be taken for the next request.
      keep_alive_ = parser_->is_done() && message.keep_alive();
      return Reply(std::move(*refusal));
    }
    Authenticated();
    parser_->body_limit(Options().max_body_bytes);
    if (auto length = parser_->content_length(); length && *length > Options().max_body_bytes) {
      return Refuse(TextError(413, "Request Entity Too Large"));
    }
    if (parser_->is_done()) return OnBody({});
    if (EqualFold(message[http::field::expect], "100-continue")) return SendContinue();
    ReadBody();
  }

  void SendContinue() {
    auto message = std::make_shared<http::response<http::empty_body>>(http::status::continue_, version_);
    Lowest().expires_at(*write_deadline_);
    http::async_write(stream_, *message, [self = shared_from_this(), message](error_code ec, size_t) {
      if (ec) return self->Close();
      self->ReadBody();
    });
  }

  void ReadBody() {
    Lowest().expires_at(start_ + Options().read_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, size_t) { self->OnBody(ec); });
  }

  void OnBody(error_code ec) {
    if (ec == http::error::body_limit) return Refuse(TextError(413, "Request Entity Too Large"));
    if (IsHangUp(ec)) return Close();
    if (ec) return Refuse(TextError(400, "Bad Request"));
    state_ = State::kActive;
    Lowest().expires_never();
    http::request<http::string_body> message = parser_->release();
    keep_alive_ = message.keep_alive();
    HttpRequest request = Head(message);
    request.body = std::move(message.body());

    std::weak_ptr<Session> weak = shared_from_this();
    asio::post(*shared_.pool, [weak, request = std::move(request), &shared = shared_]() {
      HttpResponse response;
      try {
        response = shared.handler(shared.handler_ctx, request);
      } catch (const std::exception&) {
        response = TextError(500, "Internal Server Error");
      }
      asio::post(shared.io, [weak, response = std::move(response)]() mutable {
        if (auto self = weak.lock()) self->Reply(std::move(response));
      });
    });
  }

  void Refuse(HttpResponse response) {
    keep_alive_ = false;
    if (!write_deadline_) write_deadline_ = Clock::now() + Options().write_timeout;
    Reply(std::move(response));
  }

  void Reply(HttpResponse response) {
    if (closed_) return;
    // The handler took longer than the write time-out: like a write past its
    // deadline, the reply fails and the connection goes.
    if (Clock::now() >= *write_deadline_) return Close();
    state_ = State::kActive;
    bool keep_alive = keep_alive_ && !shared_.stopping;
    auto message = std::make_shared<http::response<http::string_body>>();
    message->version(version_);
    message->result(static_cast<unsigned>(response.status));
    for (auto& [name, value] : response.headers) message->set(name, value);
    message->keep_alive(keep_alive);
    if (head_method_) {
      message->content_length(response.body.size());  // announced, not sent
    } else {
      message->body() = std::move(response.body);
      message->prepare_payload();
    }
    Lowest().expires_at(*write_deadline_);
    http::async_write(stream_, *message, [self = shared_from_this(), message, keep_alive](error_code ec, size_t) {
      if (ec) return self->Close();
      if (!keep_alive) return self->LingerClose();
      self->WaitForRequest();
    });
  }

  // Closing with unread data makes the kernel send a reset, which can reach
  // the client before it has read our reply (a refused body it is still
  // sending, say). So: end our side, discard what still comes for a moment,
  // then close.
  void LingerClose() {
    error_code ignored;
    Lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    Lowest().expires_after(Options().linger_timeout);
    Drain();
  }

  void Drain() {
    Lowest().async_read_some(asio::buffer(drain_), [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->Close();
      self->Drain();
    });
  }

  beast::ssl_stream<beast::tcp_stream> stream_;
  Shared& shared_;
  State state_ = State::kNew;
  beast::flat_buffer buffer_;
  std::array<char, kReadChunk> drain_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Clock::time_point start_;
  std::optional<Clock::time_point> write_deadline_;
  std::optional<asio::ip::address> unauthenticated_;
  unsigned version_ = 11;
  bool head_method_ = false;
  bool keep_alive_ = false;
  bool closed_ = false;
};

// Accepts with accept4 so that every connection is close-on-exec from the start.
class Acceptor {
 public:
  Acceptor(Shared& shared, tcp::acceptor acceptor, tcp protocol)
      : shared_(shared), acceptor_(std::move(acceptor)), protocol_(protocol), retry_(shared.io) {}

  void Accept() {
    acceptor_.async_wait(tcp::acceptor::wait_read, [this](error_code ec) { OnReadable(ec); });
  }

  void Close() {
    error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
  }

 private:
  void OnReadable(error_code ec) {
    if (ec || shared_.stopping || !acceptor_.is_open()) return;
    int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) return Accept();
      // Out of descriptors or memory: wait a little instead of spinning.
      retry_.expires_after(std::chrono::milliseconds(100));
      retry_.async_wait([this](error_code wait_ec) {
        if (!wait_ec) Accept();
      });
      return;
    }
    tcp::socket socket(shared_.io);
    error_code assign_ec;
    socket.assign(protocol_, fd, assign_ec);
    if (assign_ec) {
      ::close(fd);
      return Accept();
    }
    // Unauthenticated connections cost a TLS handshake and a slot each: a
    // source, and all sources together, get only so many at a time.
    auto source = SourceOf(socket);
    if (source && CountUnauthenticated(shared_, *source)) {
      auto session = std::make_shared<Session>(std::move(socket), shared_, *source);
      shared_.sessions.insert(session);
      session->Start();
    }  // else the socket closes here
    Accept();
  }

  Shared& shared_;
  tcp::acceptor acceptor_;
  tcp protocol_;
  asio::steady_timer retry_;
};

Status LoadIdentity(ssl::context& tls, const TlsIdentity& identity) {
  error_code ec;
  tls.use_certificate_chain(asio::buffer(identity.certificate_pem), ec);
  if (!ec) tls.use_private_key(asio::buffer(identity.private_key_pem), ssl::context::pem, ec);
  if (ec) return Failf("load TLS certificate: {}", ec.message());
  if (SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION) != 1) {
    return Failf("set the minimum TLS version");
  }
  tls.set_options(ssl::context::default_workarounds | ssl::context::no_compression);
  return {};
}

// A dual-stack listener on [::]:port, or 0.0.0.0:port on a host without IPv6.
Result<std::pair<tcp::acceptor, tcp>> Listen(asio::io_context& io, int port) {
  auto fail = [port](std::string_view step, int err) {
    return Failf("listen tcp :{}: {}: {}", port, step, ErrnoText(err));
  };
  tcp protocol = tcp::v6();
  fsutil::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    protocol = tcp::v4();
    fd.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  }
  if (!fd) return fail("socket", errno);
  tcp::acceptor acceptor(io);
  error_code ec;
  acceptor.assign(protocol, fd.Release(), ec);
  if (ec) return fail("socket", ec.value());
  if (protocol == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  tcp::endpoint endpoint(protocol, static_cast<unsigned short>(port));
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind", ec.value());
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec.value());
  return std::pair{std::move(acceptor), protocol};
}

}  // namespace

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) return value;
  }
  return "";
}

HttpResponse TextError(int status, std::string_view text) {
  HttpResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  response.body = std::string(text) + "\n";
  return response;
}

ServeResult ServeHttps(const task::Context& ctx, int port, const TlsIdentity& identity, HeadCheck check,
                       Handler handler, const HttpsServerOptions& options) {
  ServeResult result;
  auto shared = std::make_unique<Shared>();
  shared->check = std::move(check);
  shared->handler = std::move(handler);
  shared->options = options;
  if (auto loaded = LoadIdentity(shared->tls, identity); !loaded) {
    result.serve = Fail(loaded.error());
    return result;
  }
  auto listener = Listen(shared->io, port);
  if (!listener) {
    result.serve = Fail(listener.error());
    return result;
  }
  shared->pool = std::make_unique<asio::thread_pool>(std::max<size_t>(1, options.handler_threads));
  // Keeps the io thread serving until a stop finishes, whatever becomes of the listener.
  auto work = asio::make_work_guard(shared->io);
  if (options.on_listening) {
    error_code ec;
    const tcp::endpoint bound = listener->first.local_endpoint(ec);
    options.on_listening(ec ? port : bound.port());
  }
  Acceptor acceptor(*shared, std::move(listener->first), listener->second);
  acceptor.Accept();

  asio::steady_timer shutdown_timer(shared->io);
  bool finished = false;
  auto finish = [&] {
    if (finished) return;
    finished = true;
    shutdown_timer.cancel();
    shared->io.stop();
  };
  auto begin_stop = [&] {
    if (shared->stopping) return;
    shared->stopping = true;
    acceptor.Close();
    shared->session_closed = [&] {
      if (shared->sessions.empty()) finish();
    };
    auto sessions = shared->sessions;
    for (const auto& session : sessions) {
      if (session->Idle()) session->Close();
    }
    if (shared->sessions.empty()) return finish();
    shutdown_timer.expires_after(options.shutdown_timeout);
    shutdown_timer.async_wait([&](error_code ec) {
      if (ec) return;
      result.shutdown = task::DeadlineExceededError();
      shared->handler_ctx.Cancel();
      shared->session_closed = nullptr;
      auto rest = shared->sessions;
      for (const auto& session : rest) session->Close();
      finish();
    });
  };
  task::CancelRegistration stop = ctx.AfterCancel([&] { asio::post(shared->io, begin_stop); });
  shared->io.run();
  stop.Reset();
  shared->pool->join();
  return result;
}

}  // namespace korvel::cli::authdaemon
