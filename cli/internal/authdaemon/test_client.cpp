/*
 * Gives the daemon's tests three ways to reach a server: its port, well-formed requests and a bare
 * TLS connection. ListeningPort passes the port from the server's thread to the test through a
 * promise. HttpsRequest builds a request for lib/http, while RawTls drives OpenSSL on a blocking
 * socket itself, so a test can stay silent, send fragments and see when the peer closes.
 */
#include "cli/internal/authdaemon/test_client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

namespace korvel::cli::authdaemon::testing {

std::function<void(int)> ListeningPort::Callback() {
  // The lambda holds its own share of the promise, so the server may keep the callback after the
  // ListeningPort is gone. It may be called once; a second set_value would throw.
  return [promise = promise_](int port) { promise->set_value(port); };
}

int ListeningPort::Wait(std::chrono::milliseconds timeout) {
  // A future gives its value once, so Wait must not be called again after it has returned a port.
  if (future_.wait_for(timeout) != std::future_status::ready) return -1;
  return future_.get();
}

Result<http::Response> HttpsRequest(int port, const std::string& ca_file, const std::string& method,
                                    const std::string& path, http::Headers headers, const std::string& body) {
  http::Request request;
  request.method = method;
  request.url = "https://localhost:" + std::to_string(port) + path;
  request.headers = std::move(headers);
  request.body = body;
  request.ca_file = ca_file;
  // Loopback answers at once; a loaded machine may still take seconds for a
  // sanitized TLS handshake.
  request.timeout = std::chrono::seconds(30);
  return http::Do(task::Context::Background(), request);
}

std::unique_ptr<RawTls> RawTls::Connect(int port, bool handshake, int max_tls_version) {
  // The constructor is private, which rules out make_unique. From here each early return frees
  // whatever was set up so far through the destructor.
  std::unique_ptr<RawTls> client(new RawTls());
  client->fd_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(client->fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return nullptr;
  client->ctx_ = SSL_CTX_new(TLS_client_method());
  if (max_tls_version != 0) {
    SSL_CTX_set_security_level(client->ctx_, 0);  // let the client offer old versions at all
    SSL_CTX_set_min_proto_version(client->ctx_, 0);
    SSL_CTX_set_max_proto_version(client->ctx_, max_tls_version);
  }
  client->ssl_ = SSL_new(client->ctx_);
  // SSL_set_fd leaves the socket's ownership with fd_, which closes it after the destructor body
  // has freed the SSL objects.
  SSL_set_fd(client->ssl_, client->fd_.get());
  if (handshake && !client->Handshake()) return nullptr;
  return client;
}

RawTls::~RawTls() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

bool RawTls::Handshake() {
  bool ok = SSL_connect(ssl_) == 1;
  // OpenSSL's error queue belongs to the thread; an entry left here could make a later
  // SSL_get_error misjudge a read.
  ERR_clear_error();
  return ok;
}

bool RawTls::Send(std::string_view data) {
  return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
}

RawTls::Received RawTls::Read(std::chrono::milliseconds timeout) {
  Received received;
  // A fixed deadline bounds the whole call; a timeout per read would let a peer that trickles
  // bytes hold the test for as long as it likes.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[4096];
  for (;;) {
    // Bytes that OpenSSL has already decrypted no longer show on the socket, so polling for them
    // would wait although data is ready.
    if (SSL_pending(ssl_) == 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return received;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return received;
    }
    int n = SSL_read(ssl_, buffer, sizeof buffer);
    if (n > 0) {
      received.data.append(buffer, static_cast<size_t>(n));
      continue;
    }
    int err = SSL_get_error(ssl_, n);
    ERR_clear_error();
    if (err == SSL_ERROR_WANT_READ) continue;
    // Any other error also counts as closed, so a reset and an orderly close look the same to the
    // test.
    received.closed = true;
    return received;
  }
}

std::string RawTls::PeerFingerprint() const {
  // The get1 form returns a reference of its own, which is why X509_free follows.
  X509* cert = SSL_get1_peer_certificate(ssl_);
  if (cert == nullptr) return "";
  unsigned char digest[32];
  unsigned int size = 0;
  X509_digest(cert, EVP_sha256(), digest, &size);
  X509_free(cert);
  std::string text;
  // The colon goes before each byte but the first: 32 bytes give 64 hex digits and 31 colons, 95
  // characters in all.
  for (unsigned i = 0; i < size; ++i) text += fmt::format("{}{:02X}", i ? ":" : "", digest[i]);
  return text;
}

}  // namespace korvel::cli::authdaemon::testing
