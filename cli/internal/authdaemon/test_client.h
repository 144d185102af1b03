// Test support: a raw TLS client for requests that lib/http would not send
// (half requests, silent connections, pipelining), well-formed HTTPS requests
// through lib/http, and the port a server on port 0 reports.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/fsutil/unique_fd.h"
#include "lib/http/http.h"

namespace korvel::cli::authdaemon::testing {

// Hands the port of a server started on port 0 to the test: its Callback
// goes into HttpsServerOptions::on_listening.
class ListeningPort {
 public:
  std::function<void(int)> Callback();
  // The port once the server listens; -1 when it told none within timeout
  // (it failed to start).
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  std::shared_ptr<std::promise<int>> promise_ = std::make_shared<std::promise<int>>();
  std::future<int> future_ = promise_->get_future();
};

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
