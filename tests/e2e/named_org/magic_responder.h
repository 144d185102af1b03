// A UDP socket that answers the engine's endpoint tests as a site's socket
// layer does: "KORVEL_TEST_REQ" and 8 bytes in, "KORVEL_TEST_RSP" and the
// same 8 bytes back. Everything else it drops.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "lib/fsutil/unique_fd.h"

namespace korvel::e2e {

class MagicResponder {
 public:
  MagicResponder(const std::string& ip, uint16_t port);
  ~MagicResponder();
  MagicResponder(const MagicResponder&) = delete;
  MagicResponder& operator=(const MagicResponder&) = delete;

  bool ok() const { return socket_.valid(); }
  long answered() const { return answered_.load(); }
  // Whether it answers ahead of this machine's other work (real-time).
  bool realtime() const { return realtime_.load(); }

 private:
  void Serve(std::stop_token stop);

  fsutil::UniqueFd socket_;
  std::atomic<long> answered_{0};
  std::atomic<bool> realtime_{false};
  std::jthread thread_;  // last: it ends before the fields go
};

}  // namespace korvel::e2e
