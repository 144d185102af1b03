/*
 * Serves scripted HTTP answers from one background thread. Serve waits on the listener and the
 * eventfd together, reads the request head, records its first line, picks an answer and sends it
 * through Answer. Connections are handled one at a time, so a delayed answer holds up those queued
 * behind it. mu_ guards the recorded lines, since the test reads them from its own thread.
 */
#include "engine/internal/exitnode/http_responder_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>

namespace korvel::engine::internal::exitnode {

namespace {

// Must directly follow the system call it checks, because perror prints the current errno.
void Check(bool ok, const char* what) {
  if (ok) return;
  std::perror(what);
  std::abort();
}

// Reads until the end of the request's headers (requests here have no body).
// What does not start as a request (a TLS handshake) is answered at once, as
// a plain HTTP server would, instead of waiting out the client.
std::string ReadRequestHead(int fd) {
  std::string data;
  char buf[1024];
  auto looks_like_http = [&] { return data.empty() || (data[0] >= 'A' && data[0] <= 'Z'); };
  // The empty case lets the first read happen. A TLS handshake begins with byte 0x16, outside A to
  // Z, so it stops after one read.
  while (data.find("\r\n\r\n") == std::string::npos && data.size() < 16384 && looks_like_http()) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  // Without a line break find gives npos and all of data is returned; a peer that closed at once
  // yields an empty line.
  return data.substr(0, data.find("\r\n"));
}

}  // namespace

HttpResponder::HttpResponder(HttpAnswer default_answer, std::deque<HttpAnswer> script)
    : default_(default_answer), script_(std::move(script)) {
  listener_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  Check(listener_.valid(), "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Check(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0, "bind");
  Check(::listen(listener_.get(), 16) == 0, "listen");
  socklen_t len = sizeof(addr);
  // The bind used port 0 from the zeroed struct, so the kernel's choice has to be read back.
  Check(::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0, "getsockname");
  port_ = ntohs(addr.sin_port);
  wake_.Reset(::eventfd(0, EFD_CLOEXEC));
  Check(wake_.valid(), "eventfd");
  // Started last, because Serve uses both descriptors straight away.
  thread_ = std::thread([this] { Serve(); });
}

HttpResponder::~HttpResponder() {
  // The counter is never read back, so it stays readable and ends both the poll in Serve and a
  // delay wait in Answer.
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof(one));
  thread_.join();
}

std::vector<std::string> HttpResponder::RequestLines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

void HttpResponder::Serve() {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Looked at before the listener, so a stop wins over a connection that is waiting.
    if (fds[1].revents != 0) return;
    fsutil::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    HttpAnswer answer = default_;
    std::string line = ReadRequestHead(conn.get());
    {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
      if (!script_.empty()) {
        answer = script_.front();
        script_.pop_front();
      }
    }
    if (answer.kind == HttpAnswer::kSilent) {
      std::lock_guard lock(mu_);
      // Moving conn out keeps the connection open; otherwise it would close at the end of this
      // iteration.
      silent_.push_back(std::move(conn));
      continue;
    }
    Answer(conn.get(), answer);
  }
}

void HttpResponder::Answer(int fd, const HttpAnswer& answer) {
  if (answer.kind == HttpAnswer::kClose) return;
  if (answer.delay.count() > 0) {
    // Sleeps on the stop signal, so the destructor does not have to wait out a long delay.
    pollfd wake = {wake_.get(), POLLIN, 0};
    ::poll(&wake, 1, static_cast<int>(answer.delay.count()));
  }
  // The length of 4 matches "pong". MSG_NOSIGNAL turns a client that already hung up into a failed
  // send instead of a SIGPIPE.
  std::string reply = "HTTP/1.1 " + std::to_string(answer.status) +
                      " Scripted\r\nContent-Length: 4\r\nConnection: close\r\n\r\npong";
  (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
}

}  // namespace korvel::engine::internal::exitnode
