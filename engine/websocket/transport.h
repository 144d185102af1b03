// The network side of the control channel: one io thread that dials websocket
// connections (plain or TLS, optionally through an HTTP proxy), reads their
// frames and performs the writes that callers hand over.
//
// Nothing here knows the control protocol; the client (client.h) decides what
// to send and what a received frame means. Boost.Beast stays inside
// transport.cpp, so including this header costs nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/errors/errors.h"
#include "lib/task/context.h"

namespace korvel::engine::websocket::internal {

using Duration = std::chrono::steady_clock::duration;

// Where to dial. The query of `target` carries the control token, so neither
// the target nor anything built from it may reach a log line or an error text.
struct DialTarget {
  bool tls = false;
  std::string host;       // name or address, without brackets
  std::string port;       // always set ("443" or "80" when the address had none)
  std::string authority;  // Host header: the address's host with its port, if any
  std::string target;     // path and query of the request
};

struct TlsSettings {
  bool skip_verify = false;
  // PEM file of further trust anchors; the system store is always used as well.
  std::string ca_file;
};

// An HTTP proxy to tunnel through with CONNECT.
struct ProxyTarget {
  std::string host;
  std::string port;
  std::string authorization;  // full "Proxy-Authorization" value, or empty
};

struct DialError {
  Error error;
  int http_status = 0;  // status of a refused opening handshake, else 0
};

// One received data message.
struct Frame {
  std::string payload;     // empty when too_large
  bool binary = false;
  bool too_large = false;  // longer than the dial's max_message_size; payload dropped
  std::uint64_t size = 0;  // bytes received for the message
};

// Why the read side of a connection ended.
struct ReadEnd {
  Error error;
  // Close code the peer sent, 1006 when the connection ended without a close
  // frame, 0 for our own close, a read deadline or a local failure.
  int close_code = 0;
};

// Called on the io thread; they must not block.
struct ConnectionEvents {
  std::function<void(Frame)> on_frame;
  std::function<void(ReadEnd)> on_end;
  // While this returns true the read deadline does not fire (a handler runs
  // or messages wait for one).
  std::function<bool()> deadline_held;
};

// One open websocket connection. Thread-safe; the blocking calls wait for the
// io thread and are bounded by their timeouts. Writes must come from one
// caller at a time (the client's write lock): one write of each kind may be
// in flight.
class Connection {
 public:
  virtual ~Connection() = default;

  // Starts the read side: frames and the end go to events, pongs and received
  // messages renew the read deadline (now + pong_wait). Called once.
  virtual void StartReading(ConnectionEvents events) = 0;
  // Moves the read deadline to now + pong_wait. Any thread.
  virtual void RenewReadDeadline() = 0;
  // Writes one text frame. A write that does not finish in time breaks the connection.
  virtual Status WriteText(std::string text, Duration timeout) = 0;
  // Writes a ping control frame with an empty payload.
  virtual Status WritePing(Duration timeout) = 0;
  // Closes the socket without a close frame. Does not wait.
  virtual void Drop() = 0;
  // Sends a close frame with the code (its failure ignored), waits at most
  // timeout for the peer's answer and closes the socket. The result is that of
  // closing the socket: an error when it was closed already.
  virtual Status Close(int code, Duration timeout) = 0;
};

struct DialOptions {
  Duration timeout = std::chrono::seconds(45);  // the whole dial
  Duration pong_wait = std::chrono::seconds(60);
  std::uint64_t max_message_size = 16u << 20;
  TlsSettings tls;
  std::optional<ProxyTarget> proxy;
};

// Owns the io_context and its thread. Destroying it aborts every dial and
// connection it made; callers must have stopped using them by then.
class Transport {
 public:
  Transport();
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Dials and performs the opening handshake. Blocks until done, the timeout
  // passes or ctx is cancelled. The connection does not read until
  // StartReading.
  std::expected<std::shared_ptr<Connection>, DialError> Dial(const task::Context& ctx, const DialTarget& target,
                                                              const DialOptions& options);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::engine::websocket::internal
