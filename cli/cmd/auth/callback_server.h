// A one-route HTTP/1.1 server on the loopback address for the browser's
// redirect at the end of a login.
//
// Its needs are small (one GET, no body, no keep-alive, a page back), so it is
// a poll loop of our own on one thread rather than an HTTP framework: each
// connection sends one request head, gets one answer and is closed.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/fsutil/unique_fd.h"

namespace korvel::cli::cmd::auth {

struct CallbackRequest {
  std::string method;
  std::string path;  // the target before "?", as sent
  // Query values in order per key, decoded as forms are.
  std::map<std::string, std::vector<std::string>> query;
};

struct CallbackReply {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
};

// The handler runs on the server's thread, one request at a time.
using CallbackHandler = std::function<CallbackReply(const CallbackRequest&)>;

struct CallbackServerOptions {
  // A connection that has not sent its whole request head by then is dropped
  // (browsers open spare connections they never use).
  std::chrono::milliseconds request_timeout{std::chrono::seconds(10)};
  size_t max_head_bytes = 16 * 1024;
};

class CallbackServer {
  struct Key {};  // only Start makes servers

 public:
  // Listens on 127.0.0.1 with a port the system picks and starts serving
  // requests for path with handler; other paths get 404, other methods 405.
  static Result<std::unique_ptr<CallbackServer>> Start(std::string path, CallbackHandler handler,
                                                       CallbackServerOptions options = {});
  CallbackServer(Key, fsutil::UniqueFd listener, fsutil::UniqueFd wake, int port, std::string path,
                 CallbackHandler handler, CallbackServerOptions options);
  ~CallbackServer();  // Shutdown with 2 s
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  int port() const { return port_; }

  // Stops accepting, closes idle connections, lets requests already being
  // received finish for at most grace, then closes the listener. Idempotent.
  void Shutdown(std::chrono::milliseconds grace = std::chrono::seconds(2));

 private:
  struct Connection;
  void Serve();
  // True when the connection is finished (answered or dropped).
  bool ReadFrom(Connection& conn);
  void Answer(Connection& conn, const CallbackReply& reply, const std::string& extra_headers = "");

  fsutil::UniqueFd listener_;
  fsutil::UniqueFd wake_;  // eventfd: Shutdown's signal to the loop
  int port_;
  std::string path_;
  CallbackHandler handler_;
  CallbackServerOptions options_;
  // Shutdown's limit (steady clock ticks), stored before the wake-up.
  std::atomic<std::chrono::steady_clock::rep> stop_deadline_{0};
  std::thread thread_;
};


}  // namespace korvel::cli::cmd::auth
