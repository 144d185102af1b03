// A tiny HTTP/1.1 server on a free loopback port for tests that time
// requests: each connection gets the next scripted answer (a reply with a
// status after a delay, a close without reply, or silence until the server
// stops), then the default one. It records the request line of each.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/fsutil/unique_fd.h"

namespace korvel::engine::internal::exitnode {

struct HttpAnswer {
  enum Kind { kReply, kClose, kSilent };
  Kind kind = kReply;
  int status = 200;
  std::chrono::milliseconds delay{0};
};

class HttpResponder {
 public:
  explicit HttpResponder(HttpAnswer default_answer = {}, std::deque<HttpAnswer> script = {});
  ~HttpResponder();
  HttpResponder(const HttpResponder&) = delete;
  HttpResponder& operator=(const HttpResponder&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:PORT"
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  // "GET /ping HTTP/1.1", one per request, in arrival order.
  std::vector<std::string> RequestLines() const;

 private:
  void Serve();
  void Answer(int fd, const HttpAnswer& answer);

  fsutil::UniqueFd listener_;
  fsutil::UniqueFd wake_;  // eventfd: the destructor's stop signal
  int port_ = 0;
  const HttpAnswer default_;
  mutable std::mutex mu_;
  std::deque<HttpAnswer> script_;
  std::vector<std::string> lines_;
  std::vector<fsutil::UniqueFd> silent_;  // held open until the server stops
  std::thread thread_;
};

}  // namespace korvel::engine::internal::exitnode
