// The network side of a WireGuard device: where its UDP datagrams come from and go to.
//
// The device never touches sockets itself; it is given a Bind. Open hands out
// receive functions, each of which a device thread calls in a loop; Send writes
// datagrams towards one endpoint. Engine code implements Bind over its shared,
// obfuscating socket; UdpBind below is a plain UDP socket for tests and for a
// device that owns its own port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include "lib/errors/errors.h"
#include "lib/wireguard/netip.h"

namespace korvel::wireguard {

// A remote UDP address: an IP address with a port. A value; IPv4-mapped IPv6
// addresses are kept as IPv4, so one peer has one spelling.
class Endpoint {
 public:
  Endpoint() = default;
  Endpoint(IpAddress address, uint16_t port);
  // "203.0.113.7:51820" or "[2001:db8::7]:51820"; literal addresses only.
  static Result<Endpoint> Parse(std::string_view text);
  // An AF_INET or AF_INET6 socket address; an invalid Endpoint for anything else.
  static Endpoint FromSockaddr(const sockaddr* address, socklen_t length);

  bool IsValid() const { return address_.IsValid(); }
  const IpAddress& Address() const { return address_; }
  uint16_t Port() const { return port_; }
  // Fills out and returns its length. With v4_mapped an IPv4 endpoint is written
  // as an AF_INET6 ::ffff:a.b.c.d address (for a dual-stack IPv6 socket).
  socklen_t ToSockaddr(sockaddr_storage& out, bool v4_mapped) const;
  // Address bytes (4 or 16) followed by the port in network order: what the
  // cookie mechanism binds a cookie to.
  std::vector<uint8_t> IdentityBytes() const;
  // The address:port text Parse reads.
  std::string ToString() const;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;

 private:
  IpAddress address_;
  uint16_t port_ = 0;
};

// One receive function of a Bind.
//
// Fills datagrams into buffers[0..n) from the front, setting sizes[i] and
// endpoints[i], and returns n. 0 is allowed (everything read was consumed by
// the bind itself) and the device simply calls again. buffers, sizes and
// endpoints have the same length, at most the bind's BatchSize(); the spans and
// the bytes they point to belong to the caller and are valid only during the
// call. Blocks until at least one datagram arrives or the bind is closed.
// After Close of the bind it returns an error with ErrorCode::kClosed, which
// ends the device thread that calls it; any other error is logged by the
// device, which backs off briefly and calls again. Each function is called by
// one device thread at a time; different functions run concurrently.
using ReceiveFunc = std::function<Result<size_t>(std::span<const std::span<uint8_t>> buffers,
                                                 std::span<size_t> sizes,
                                                 std::span<Endpoint> endpoints)>;

class Bind {
 public:
  virtual ~Bind() = default;

  struct Opened {
    std::vector<ReceiveFunc> receivers;
    uint16_t port = 0;  // the local port actually in use
  };

  // Starts receiving on the given local port (0: the bind chooses) and returns
  // the receive functions and the actual port. A bind may ignore the requested
  // port when it owns a fixed socket. The device calls Open when it comes up and
  // whenever its listen port changes, always after a Close; it never calls Open
  // twice without a Close between. Errors: the port is in use
  // ("address already in use"), the bind is closed for good (ErrorCode::kClosed).
  virtual Result<Opened> Open(uint16_t port) = 0;

  // Stops the receive functions of the last Open: each blocked one returns
  // ErrorCode::kClosed promptly, and later calls of them do so at once. Called
  // by the device before every Open and once while the device closes. Returns
  // only after no receive function of that Open can touch the socket any more.
  // Harmless when nothing is open. After Close, Open may be called again.
  virtual Status Close() = 0;

  // Called exactly once, when the device that was given this bind closes, after
  // its final Close. A bind whose holders are counted drops the device's
  // reference here; others do nothing. No other method is called afterwards by
  // that device.
  virtual void Release() {}

  // Sets the firewall mark on outgoing datagrams (0 clears it). A bind without
  // marks ignores it and returns success.
  virtual Status SetMark(uint32_t mark) = 0;

  // Writes each buffer, in order, as one datagram to the endpoint. The buffers
  // belong to the caller and must not be modified (a bind that transforms
  // datagrams copies them). Returns the first write error; the remaining
  // buffers are then not sent. ErrorCode::kClosed when the bind is closed or
  // has no socket. Called from several device threads at once; it must not
  // block longer than a socket write does.
  virtual Status Send(std::span<const std::span<const uint8_t>> buffers, const Endpoint& endpoint) = 0;

  // Turns the endpoint text of the configuration ("address:port") into an Endpoint.
  virtual Result<Endpoint> ParseEndpoint(std::string_view text) = 0;

  // The most buffers the device offers per receive call and per Send. At least 1.
  virtual size_t BatchSize() const = 0;
};

// Asks for 7 MiB send and receive buffers on a UDP socket (past the system
// limits where the process may: CAP_NET_ADMIN), so bursts of a fast tunnel
// are not dropped while a receive thread waits for the CPU. Best effort.
void SetLargeSocketBuffers(int fd);

// A plain UDP bind: one dual-stack socket (IPv4-only when the host has no
// IPv6), multi-message receive and send, close-on-exec. Close wakes every
// receive function at once (shutdown plus an eventfd) and closes the socket
// only after they have left it, so no thread ever reads a reused descriptor.
// SetMark sets SO_MARK. Thread-safe.
std::shared_ptr<Bind> NewUdpBind();

}  // namespace korvel::wireguard
