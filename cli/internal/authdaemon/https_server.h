// The auth daemon's HTTPS/1.1 server: time-outs per connection phase, size
// caps, handlers on a thread pool and a graceful stop. Only https_server.cpp
// includes Boost.Beast (a Beast file is slow to compile).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/task/context.h"

namespace korvel::cli::authdaemon {

struct HttpRequest {
  std::string method;  // as sent, "GET"
  std::string path;    // the target before any "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // empty for the head that HeadCheck sees

  // The first value of that header (name in any letter case), or "".
  std::string Header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A reply with "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff"
// and the text followed by a line feed, as Go's http.Error writes it.
HttpResponse TextError(int status, std::string_view text);

// The server's certificate chain and private key, PEM.
struct TlsIdentity {
  std::string certificate_pem;
  std::string private_key_pem;
};

struct HttpsServerOptions {
  // A request, from its first byte to the end of its body (TLS handshake included for the first).
  std::chrono::milliseconds read_timeout{std::chrono::seconds(10)};
  // From the end of the request's header to the end of the reply, handler included.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(10)};
  // The TLS handshake, and a request's header from its first byte.
  std::chrono::milliseconds read_header_timeout{std::chrono::seconds(5)};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // How long a connection that ends after a reply goes on discarding what the
  // client still sends, so that the reply is not lost to a reset.
  std::chrono::milliseconds linger_timeout{500};
  // How long a stop waits for requests in progress.
  std::chrono::milliseconds shutdown_timeout{std::chrono::seconds(10)};
  // Connections whose first request has not passed the head check yet (the
  // TLS handshake included), over every source and from one source address.
  // A connection beyond either is closed at accept.
  size_t max_unauthenticated = 256;
  size_t max_unauthenticated_per_source = 16;
  size_t max_header_bytes = 16 << 10;  // else 431
  size_t max_body_bytes = 64 << 10;    // else 413
  size_t handler_threads = 8;
  // Told the port listened on once the listener accepts connections (a port
  // of 0 takes a free one), on the serving thread, before any connection.
  std::function<void(int port)> on_listening;
};

// Sees each request's head before its body is read. An answer refuses the
// request: it is sent and the body is never read. Runs on the io thread, so it
// must be quick.
using HeadCheck = std::function<std::optional<HttpResponse>(const HttpRequest& head)>;
// Answers a whole request on a handler thread. ctx is cancelled when a stop
// stops waiting for the request.
using Handler = std::function<HttpResponse(const task::Context& ctx, const HttpRequest& request)>;

struct ServeResult {
  // The error that kept the server from serving ("listen tcp :22123: bind:
  // address already in use"); success after a stop.
  Status serve;
  // Set when the stop's wait for requests in progress ran out.
  std::optional<Error> shutdown;
};

// Listens on every interface (IPv6 and IPv4) at port and serves HTTPS on the
// calling thread until ctx is cancelled. A stop closes the listener and every
// connection that is not inside a request, lets requests in progress finish
// (their connections close after the reply) for up to shutdown_timeout, then
// cancels the handlers' context and closes the rest. Returns once every
// handler has returned.
ServeResult ServeHttps(const task::Context& ctx, int port, const TlsIdentity& identity, HeadCheck check,
                       Handler handler, const HttpsServerOptions& options = {});

}  // namespace korvel::cli::authdaemon
