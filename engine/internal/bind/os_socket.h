// One operating-system UDP socket under SharedBind, shared by the threads that
// use it through a shared_ptr.
//
// Retiring a socket (a rebind or the bind's close) shuts it down and signals
// its wake-up eventfd, so every thread blocked on it returns at once; the
// descriptor itself is closed only by the destructor, when the last user has
// let go. A thread can therefore never read or write a descriptor number that
// the kernel has already handed to someone else.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "lib/errors/errors.h"
#include "lib/wireguard/conn.h"
#include "lib/wireguard/udp_segment.h"
#include "lib/fsutil/unique_fd.h"

namespace korvel::engine::internal::bind {

// Tells the one who retired a socket when the descriptor is really closed
// (and with it the port released).
class SocketClosed {
 public:
  void Notify(int closeErrno);
  // The close's errno (0 for success), or nullopt when the socket is still in
  // use after the timeout.
  std::optional<int> WaitFor(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;  // guards done_ and errno_; leaf lock
  std::condition_variable cv_;
  bool done_ = false;
  int errno_ = 0;
};

class OsSocket {
 public:
  // Takes the socket; makes it non-blocking. Fails when fd is not a socket.
  // With offloads the socket sends segmented messages and receives coalesced
  // ones where the kernel has them (UDP_SEGMENT, UDP_GRO).
  static Result<std::shared_ptr<OsSocket>> Adopt(fsutil::UniqueFd fd, bool offloads = true);
  ~OsSocket();
  OsSocket(const OsSocket&) = delete;
  OsSocket& operator=(const OsSocket&) = delete;

  int fd() const { return fd_.get(); }
  uint16_t port() const { return port_; }
  // An AF_INET6 socket sends IPv4 endpoints as IPv4-mapped addresses.
  bool is_v6() const { return v6_; }
  bool IsShut() const { return shut_.load(std::memory_order_acquire); }

  // Shuts the socket down and wakes every thread waiting on it. Idempotent.
  void Shutdown();
  std::shared_ptr<SocketClosed> closed() const { return closed_; }

  // Whether sends may use UDP_SEGMENT; probed when the socket is adopted.
  wireguard::UdpSegmentation& segmentation() const { return segmentation_; }
  // Whether reads may return several datagrams of one sender coalesced into
  // one message, with their size in a UDP_GRO control message.
  bool coalesces() const { return coalesces_; }

  // Blocks until the socket is readable, it is shut down, or stop (an eventfd,
  // -1 for none) is signalled.
  void WaitReadable(int stop) const;
  // Blocks until the socket is writable or shut down.
  void WaitWritable() const;

  // Writes one datagram, waiting while the send buffer is full unless told not
  // to: then 0 when it is full. The closed-connection error once the socket
  // is shut down.
  Result<size_t> SendTo(std::span<const uint8_t> data, const wireguard::Endpoint& to,
                        bool waitWritable = true) const;

 private:
  OsSocket(fsutil::UniqueFd fd, fsutil::UniqueFd wake, uint16_t port, bool v6, bool offloads);

  fsutil::UniqueFd fd_;
  fsutil::UniqueFd wake_;  // eventfd, signalled once by Shutdown and never drained
  const uint16_t port_;
  const bool v6_;
  std::atomic<bool> shut_{false};
  std::shared_ptr<SocketClosed> closed_ = std::make_shared<SocketClosed>();
  mutable wireguard::UdpSegmentation segmentation_;
  bool coalesces_ = false;
};

// "use of closed network connection", with ErrorCode::kClosed: what WireGuard's
// receive threads end on.
Error ClosedConnectionError();

}  // namespace korvel::engine::internal::bind
