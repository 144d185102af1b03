// The connection an in-tunnel tester probes through, and the dials that make
// one: over the probe network stack (what the path monitor gives every
// tester) or over the host's own UDP (when no dialer is given).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "engine/peers/monitor/probe_stack.h"
#include "lib/errors/errors.h"

namespace korvel::engine::peers::monitor {

// A connected datagram socket. Used by one thread at a time (the tester holds
// its connection lock across each exchange).
class ProbeConn {
 public:
  virtual ~ProbeConn() = default;
  virtual Result<size_t> Write(std::span<const uint8_t> datagram) = 0;
  // The next datagram (cut to the buffer) until the deadline; past it an
  // error with ErrorCode::kDeadlineExceeded ("i/o timeout"). A deadline
  // already past still hands out what has arrived.
  virtual Result<size_t> Read(std::span<uint8_t> buffer, std::chrono::steady_clock::time_point deadline) = 0;
  // Calls wake, on another thread and with no lock of the connection held,
  // when datagrams arrive (perhaps once for several: the reader takes all
  // there are) and when it closes. Set once. A wake may come after Close
  // returns: it should hold what it touches weakly.
  virtual void OnReadable(std::function<void()> wake) = 0;
  virtual Status Close() = 0;
};

// Makes a connection to address ("host:port") for the network ("udp").
using Dialer = std::function<Result<std::unique_ptr<ProbeConn>>(std::string_view network, std::string_view address)>;

// A dial through the probe stack: the probes travel inside the tunnel.
Dialer ProbeStackDialer(std::shared_ptr<ProbeStack> stack);

// A connected UDP socket of the host (close-on-exec); a host name goes
// through the system resolver.
Result<std::unique_ptr<ProbeConn>> DialHostUDP(std::string_view network, std::string_view address);

}  // namespace korvel::engine::peers::monitor
