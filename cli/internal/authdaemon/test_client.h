// Test support: a raw TLS client for requests that lib/http would not send
// (half requests, silent connections, pipelining), and a free loopback port.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/fsutil/unique_fd.h"

namespace korvel::cli::authdaemon::testing {

// A TCP port that nothing listens on right now.
int FreePort();

class RawTls {
 public:
  // Connects to 127.0.0.1:port; with handshake, also does the TLS handshake
  // (without checking the certificate). nullptr on failure.
  static std::unique_ptr<RawTls> Connect(int port, bool handshake = true, int max_tls_version = 0);
  ~RawTls();

  bool Handshake();
  bool Send(std::string_view data);
  // Reads until the peer closes the connection or timeout passes.
  struct Received {
    std::string data;
    bool closed = false;  // the peer closed (or reset) the connection
  };
  Received Read(std::chrono::milliseconds timeout);
  // The SHA-256 of the server's certificate, "AB:CD:...".
  std::string PeerFingerprint() const;

 private:
  RawTls() = default;
  fsutil::UniqueFd fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

}  // namespace korvel::cli::authdaemon::testing
