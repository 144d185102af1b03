// Test support: a raw TLS client for requests that lib/http would not send
// (half requests, silent connections, pipelining), well-formed HTTPS requests
// through lib/http, and a free loopback port.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/fsutil/unique_fd.h"
#include "lib/http/http.h"

namespace korvel::cli::authdaemon::testing {

// A TCP port that nothing listens on right now.
int FreePort();

// Waits until 127.0.0.1:port accepts connections (at most 10 s).
void WaitUntilListening(int port);

// method path on https://localhost:port, trusting only the certificate in ca_file.
Result<http::Response> HttpsRequest(int port, const std::string& ca_file, const std::string& method,
                                    const std::string& path, http::Headers headers = {}, const std::string& body = "");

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
