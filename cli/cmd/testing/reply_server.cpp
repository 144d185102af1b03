/*
 * Serves one prepared HTTP reply on a loopback port from a background thread, one connection at a
 * time. Each connection has its request head read, sets asked_, waits for answer_ and then gets
 * the reply. Waits last at most 50 ms at a time so that a stop request is soon noticed, and the
 * events let the test's thread follow and steer the exchange.
 */
#include "cli/cmd/testing/reply_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace korvel::cli::cmd::testing {
namespace {

// Waits up to 50 ms for events on fd: the server looks at its stop that often.
bool Ready(int fd, short events) {
  // poll also returns 1 for a hangup or an error; the read or send that follows then reports it.
  pollfd p{fd, events, 0};
  return poll(&p, 1, 50) == 1;
}

}  // namespace

ReplyServer::ReplyServer(std::string body, Mode mode)
    : endless_(mode == Mode::kEndless),
      response_(endless_ ? "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body
                         : "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body),
      listener_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  // Set before the thread starts, so that Reply's wait passes at once; a held server leaves it
  // unset until Answer().
  if (mode != Mode::kHeld) answer_.Set();
  // sin_port stays 0, so the kernel picks a free port, which getsockname reads back for base_url_.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (!listener_ || bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listener_.get(), 8) != 0 ||
      getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // base_url_ is still empty, so ok() is false, and no thread was started.
    return;
  }
  base_url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  server_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
}

ReplyServer::~ReplyServer() { server_.request_stop(); }

void ReplyServer::Serve(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    if (!Ready(listener_.get(), POLLIN)) continue;
    fsutil::UniqueFd client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (client) Reply(client.get(), stop);
  }
}

void ReplyServer::Reply(int client, const std::stop_token& stop) {
  std::string head;
  char buffer[4096];
  // The head may come in pieces, so the blank line is looked for in everything read so far.
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (stop.stop_requested()) return;
    if (!Ready(client, POLLIN)) continue;
    const ssize_t n = read(client, buffer, sizeof(buffer));
    if (n <= 0) return;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  asked_.Set();
  while (!answer_.WaitFor(std::chrono::milliseconds(50))) {
    if (stop.stop_requested()) return;
  }
  if (!Send(client, response_, stop) || !endless_) return;
  const std::string more(1024, 'x');
  while (!stop.stop_requested()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the trickle's pace
    if (!Send(client, more, stop)) break;
  }
  // The loop ends on a stop too, and that must not count as the client hanging up.
  if (!stop.stop_requested()) hung_up_.Set();
}

bool ReplyServer::Send(int client, std::string_view data, const std::stop_token& stop) {
  for (std::size_t sent = 0; sent < data.size();) {
    if (stop.stop_requested()) return false;
    if (!Ready(client, POLLOUT)) continue;
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the test
    // process, and MSG_DONTWAIT keeps a full socket buffer from blocking past a stop. A partial
    // send is normal: if 1000 of 4096 bytes go out, the next turn sends the other 3096.
    const ssize_t n = send(client, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace korvel::cli::cmd::testing
