// A loopback HTTP stand-in that answers every request with one reply of any
// size (the fake portal takes at most 16 MiB), at once or when the test lets
// it go: a command's own request can then end when the test says.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "lib/fsutil/unique_fd.h"
#include "lib/task/group.h"

namespace korvel::cli::cmd::testing {

class ReplyServer {
 public:
  // kEndless: at once, without a length, body and then more bytes every few
  // milliseconds until the client hangs up, as a server that trickles on.
  enum class Mode { kAtOnce, kHeld, kEndless };
  // A 200 reply of JSON body. Connections are served one after the other.
  explicit ReplyServer(std::string body, Mode mode = Mode::kAtOnce);
  // Stops serving and joins the server's thread; a reply being sent is cut.
  ~ReplyServer();
  ReplyServer(const ReplyServer&) = delete;
  ReplyServer& operator=(const ReplyServer&) = delete;

  bool ok() const { return !base_url_.empty(); }
  // "http://127.0.0.1:PORT".
  const std::string& base_url() const { return base_url_; }
  // Whether a request's head came in within timeout.
  bool WaitAsked(std::chrono::milliseconds timeout) const { return asked_.WaitFor(timeout); }
  // Lets the held replies go, this one and all after it.
  void Answer() { answer_.Set(); }
  // Whether an endless reply's client hung up within timeout.
  bool WaitHungUp(std::chrono::milliseconds timeout) const { return hung_up_.WaitFor(timeout); }

 private:
  void Serve(const std::stop_token& stop);
  void Reply(int client, const std::stop_token& stop);

  // Sends all of data; false once the client is gone or the server stops.
  bool Send(int client, std::string_view data, const std::stop_token& stop);

  const bool endless_;
  const std::string response_;
  fsutil::UniqueFd listener_;
  std::string base_url_;
  task::Event asked_;
  task::Event answer_;
  task::Event hung_up_;
  std::jthread server_;  // last: stopped and joined before the rest goes
};

}  // namespace korvel::cli::cmd::testing
