// The HTTP/1.1 server of the local API over a unix or TCP listening socket.
// One io thread does all socket work; requests are handed to a handler that
// answers through a reply function, from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "engine/api/http_types.h"
#include "lib/errors/errors.h"
#include "lib/fsutil/unique_fd.h"
#include "lib/task/context.h"

namespace korvel::engine::api {

struct HttpServerOptions {
  // Reading one request (headers and body) and writing one reply must each
  // finish in this time; an idle keep-alive connection is closed after it.
  std::chrono::milliseconds io_timeout{10000};
  // Connections beyond this wait in the listen queue until one closes.
  int max_connections = 64;
  // Of those, how many only trusted peers may hold: an untrusted connection
  // beyond its share is closed at accept, so that other local users holding
  // connections open cannot lock root and the owner out.
  int reserved_connections = 0;
  std::function<bool(const PeerIdentity& peer)> trusted;
  size_t max_body_bytes = 1 << 20;
};

// Called on the io thread for each request. `context` is cancelled when the
// peer closes its connection before the reply or the server stops. `reply`
// must be called exactly once, from any thread; after Stop it does nothing.
using RequestHandler =
    std::function<void(HttpRequest request, task::Context context, std::function<void(HttpResponse)> reply)>;

class HttpServer {
 public:
  // Serves `listener` (a listening unix or TCP stream socket) on a thread of
  // its own until Stop.
  static Result<std::unique_ptr<HttpServer>> Start(fsutil::UniqueFd listener, RequestHandler handler,
                                                   HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Cancels every request context, closes the listener and every connection
  // and joins the io thread. Idempotent.
  void Stop();

  // Made only by Start.
  struct Impl;
  explicit HttpServer(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace korvel::engine::api
