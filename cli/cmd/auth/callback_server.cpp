#include "cli/cmd/auth/callback_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "lib/http/query.h"

namespace korvel::cli::cmd::auth {

using Clock = std::chrono::steady_clock;

namespace {

// Bounds one whole reply, since a peer that stops reading would otherwise hold up the single
// thread and every other connection.
constexpr auto kWriteLimit = std::chrono::seconds(2);

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    default: return "Unknown";
  }
}

CallbackReply PlainReply(int status, std::string body) {
  return CallbackReply{status, "text/plain; charset=utf-8", std::move(body)};
}

}  // namespace

// The head grows across reads until its blank line arrives. The deadline is set once at accept, so
// a peer sending a byte at a time cannot extend it. An empty fd marks the entry for removal.
struct CallbackServer::Connection {
  fsutil::UniqueFd fd;
  std::string head;
  Clock::time_point deadline;
};

Result<std::unique_ptr<CallbackServer>> CallbackServer::Start(std::string path, CallbackHandler handler,
                                                              CallbackServerOptions options) {
  fsutil::UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return Fail(Wrap(ErrnoError(errno), "listen tcp 127.0.0.1:0: socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname below writes the chosen port back into addr, in
  // network byte order.
  addr.sin_port = 0;
  if (bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener.get(), SOMAXCONN) != 0) {
    return Fail(Wrap(ErrnoError(errno), "listen tcp 127.0.0.1:0: bind"));
  }
  socklen_t len = sizeof addr;
  if (getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Fail(Wrap(ErrnoError(errno), "listen tcp 127.0.0.1:0: getsockname"));
  }
  fsutil::UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return Fail(Wrap(ErrnoError(errno), "eventfd"));
  auto server = std::make_unique<CallbackServer>(Key{}, std::move(listener), std::move(wake), ntohs(addr.sin_port),
                                                 std::move(path), std::move(handler), options);
  // The raw pointer stays valid because moving the unique_ptr does not move the server, and the
  // destructor joins the thread before any member goes away.
  server->thread_ = std::thread([raw = server.get()] { raw->Serve(); });
  return server;
}

CallbackServer::CallbackServer(Key, fsutil::UniqueFd listener, fsutil::UniqueFd wake, int port, std::string path,
                               CallbackHandler handler, CallbackServerOptions options)
    : listener_(std::move(listener)),
      wake_(std::move(wake)),
      port_(port),
      path_(std::move(path)),
      handler_(std::move(handler)),
      options_(options) {}

CallbackServer::~CallbackServer() { Shutdown(); }

void CallbackServer::Shutdown(std::chrono::milliseconds grace) {
  // A second call finds the thread already joined and returns. The join also means the handler
  // must not call this from the server's own thread.
  if (!thread_.joinable()) return;
  stop_deadline_.store((Clock::now() + grace).time_since_epoch().count());
  // An eventfd write takes exactly eight bytes, hence the uint64_t.
  const uint64_t one = 1;
  (void)!write(wake_.get(), &one, sizeof one);
  thread_.join();
}

void CallbackServer::Serve() {
  std::vector<std::unique_ptr<Connection>> conns;
  std::optional<Clock::time_point> stop_at;
  for (;;) {
    const Clock::time_point now = Clock::now();
    // After a stop request the loop ends once the last connection is gone or the grace has run
    // out, whichever comes first.
    if (stop_at && (conns.empty() || now >= *stop_at)) return;

    // Slot 0 is the eventfd, slot 1 the listener while it is open, and the connections follow in
    // the order of conns; first_conn maps a slot back to its connection.
    std::vector<pollfd> fds = {{wake_.get(), POLLIN, 0}};
    if (listener_) fds.push_back({listener_.get(), POLLIN, 0});
    const size_t first_conn = fds.size();
    Clock::time_point next = stop_at.value_or(Clock::time_point::max());
    for (const auto& conn : conns) {
      fds.push_back({conn->fd.get(), POLLIN, 0});
      next = std::min(next, conn->deadline);
    }
    int wait_ms = -1;
    if (next != Clock::time_point::max()) {
      // Rounding up matters: 0.4 ms left becomes 1, where 0 would make the loop spin until the
      // deadline. A deadline already past is clamped to 0, because a negative timeout makes poll
      // wait without limit.
      wait_ms = static_cast<int>(std::max<int64_t>(
          0, std::chrono::ceil<std::chrono::milliseconds>(next - now).count()));
    }
    if (poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) return;

    if (fds[0].revents & POLLIN) {
      uint64_t count;
      (void)!read(wake_.get(), &count, sizeof count);
      stop_at = Clock::time_point(Clock::duration(stop_deadline_.load()));
      listener_.Reset();
      // Connections that have sent nothing are idle: closed at once.
      std::erase_if(conns, [](const auto& conn) { return conn->head.empty(); });
      // The erase has shifted conns, so the slots in fds no longer match it; the next pass
      // rebuilds them.
      continue;
    }
    for (size_t i = first_conn; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Connection& conn = *conns[i - first_conn];
      // Only the fd is reset here. Erasing inside this loop would break the index mapping, so
      // removal waits for the erase_if below.
      if (ReadFrom(conn)) conn.fd.Reset();
    }
    const Clock::time_point after = Clock::now();
    std::erase_if(conns, [after](const auto& conn) { return !conn->fd || after >= conn->deadline; });
    if (listener_ && first_conn == 2 && (fds[1].revents & POLLIN)) {
      // Accepts until the non-blocking listener has no more to give. The new connections are first
      // polled on the next pass.
      for (;;) {
        int fd = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        conns.push_back(std::make_unique<Connection>(
            Connection{fsutil::UniqueFd(fd), {}, after + options_.request_timeout}));
      }
    }
  }
}

bool CallbackServer::ReadFrom(Connection& conn) {
  char buffer[4096];
  const ssize_t n = recv(conn.fd.get(), buffer, sizeof buffer, 0);
  // EAGAIN and EINTR keep the connection for a later poll; any other error finishes it.
  if (n < 0) return errno != EAGAIN && errno != EINTR;
  if (n == 0) return true;
  conn.head.append(buffer, static_cast<size_t>(n));
  // Searches the whole head rather than the new bytes, as the blank line may be split between two
  // reads.
  const size_t end = conn.head.find("\r\n\r\n");
  if (end == std::string::npos) {
    // Checked only while the blank line is missing. With the default of 16384, four full reads
    // reach the limit exactly and pass; one more byte without the end gives 431.
    if (conn.head.size() > options_.max_head_bytes) {
      Answer(conn, PlainReply(431, "request head too large\n"));
      return true;
    }
    return false;
  }

  // Request line: METHOD SP target SP HTTP/1.x
  const std::string_view line = std::string_view(conn.head).substr(0, conn.head.find("\r\n"));
  // In "GET /cb?code=a HTTP/1.1" the spaces are at 3 and 14, so the target is the 10 characters
  // from 4. With no first space, sp2 becomes npos too and the line gets 400.
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || !line.substr(sp2 + 1).starts_with("HTTP/1.")) {
    Answer(conn, PlainReply(400, "bad request\n"));
    return true;
  }
  CallbackRequest request;
  request.method = std::string(line.substr(0, sp1));
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (target.starts_with("http://")) {  // absolute form: drop scheme and authority
    target.remove_prefix(7);
    const size_t slash = target.find('/');
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  const size_t mark = target.find('?');
  // Without a "?" mark is npos, and substr then takes the whole target.
  request.path = std::string(target.substr(0, mark));
  if (mark != std::string_view::npos) {
    std::string_view query = target.substr(mark + 1);
    query = query.substr(0, query.find('#'));
    request.query = http::ParseQuery(query);
  }

  // The path is compared as sent, without decoding, and before the method, so a POST to another
  // path gets 404 rather than 405.
  if (request.path != path_) {
    Answer(conn, PlainReply(404, "404 page not found\n"));
  } else if (request.method != "GET") {
    Answer(conn, PlainReply(405, "method not allowed\n"), "Allow: GET\r\n");
  } else {
    // The handler runs inside the poll loop, so other connections wait until it returns.
    Answer(conn, handler_(request));
  }
  return true;
}

void CallbackServer::Answer(Connection& conn, const CallbackReply& reply, const std::string& extra_headers) {
  // extra_headers must bring its own line ending for each header; the final CRLF here is the blank
  // line that ends the head.
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
      "Connection: close\r\n{}\r\n",
      reply.status, ReasonPhrase(reply.status), reply.content_type, reply.body.size(), extra_headers);
  out += reply.body;
  std::string_view rest = out;
  const Clock::time_point limit = Clock::now() + kWriteLimit;
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could end
    // the process.
    const ssize_t n = send(conn.fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n > 0) {
      rest.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return;
    // The wait shrinks with each round, so partial sends cannot stretch the total past the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count();
    if (left <= 0) return;
    pollfd pfd{conn.fd.get(), POLLOUT, 0};
    poll(&pfd, 1, static_cast<int>(left));
  }
  // Tells the peer that the reply is complete; the fd itself is closed by Serve after ReadFrom
  // returns true.
  shutdown(conn.fd.get(), SHUT_WR);
}

}  // namespace korvel::cli::cmd::auth
