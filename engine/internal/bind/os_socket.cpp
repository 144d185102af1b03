/*
 * Prepares an adopted UDP descriptor and lets threads block on it in a way that Shutdown can
 * interrupt. The descriptor is non-blocking, so waiting is done in poll, on the socket and an
 * eventfd together. The waits do not say why they ended, so a caller looks at IsShut again before
 * it goes on. The destructor closes the descriptor and then reports the result through
 * SocketClosed, which can outlive the socket for whoever waits on it.
 */
#include "engine/internal/bind/os_socket.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "engine/internal/bind/udp_socket.h"

namespace korvel::engine::internal::bind {

Error ClosedConnectionError() { return Error("use of closed network connection", ErrorCode::kClosed); }

void SocketClosed::Notify(int closeErrno) {
  {
    std::lock_guard lock(mu_);
    done_ = true;
    errno_ = closeErrno;
  }
  // done_ stays set, so a WaitFor that starts after this still returns at once.
  cv_.notify_all();
}

std::optional<int> SocketClosed::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return done_; })) return std::nullopt;
  return errno_;
}

Result<std::shared_ptr<OsSocket>> OsSocket::Adopt(fsutil::UniqueFd fd, bool offloads) {
  int domain = 0;
  socklen_t length = sizeof(domain);
  // Refuses a descriptor that is not a socket; the domain read here later decides how SendTo
  // encodes IPv4 endpoints.
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0) {
    return Fail(Wrap(ErrnoError(errno), "failed to inspect UDP socket"));
  }
  auto port = LocalPort(fd.get());
  if (!port) return Fail(port.error());
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return Fail(Wrap(ErrnoError(errno), "failed to make UDP socket non-blocking"));
  }
  fsutil::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return Fail(Wrap(ErrnoError(errno), "failed to create eventfd"));
  return std::shared_ptr<OsSocket>(new OsSocket(std::move(fd), std::move(wake), *port, domain == AF_INET6, offloads));
}

OsSocket::OsSocket(fsutil::UniqueFd fd, fsutil::UniqueFd wake, uint16_t port, bool v6, bool offloads)
    : fd_(std::move(fd)), wake_(std::move(wake)), port_(port), v6_(v6) {
  if (offloads) {
    segmentation_.Probe(fd_.get());
    // UDP_GRO came with Linux 5.0; an older kernel refuses it and every read
    // stays one datagram.
    coalesces_ = wireguard::CoalescedReads::Enable(fd_.get());
  }
  wireguard::SetLargeSocketBuffers(fd_.get());
  // The first ask for the last datagram's arrival stamp makes the kernel
  // stamp every datagram from now on; there is none yet.
  timespec stamp{};
  (void)::ioctl(fd_.get(), SIOCGSTAMPNS, &stamp);
}

OsSocket::~OsSocket() {
  // Released from its owner and closed by hand to get the result of close; Notify comes after it,
  // so a waiter is not told too early.
  int rc = ::close(fd_.Release());
  closed_->Notify(rc == 0 ? 0 : errno);
}

void OsSocket::Shutdown() {
  // The flag is set before any wake-up, so a thread that wakes finds IsShut true instead of
  // waiting again.
  if (shut_.exchange(true, std::memory_order_acq_rel)) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof(one));
  // An unconnected UDP socket answers ENOTCONN but is still marked shut down
  // and its blocked readers woken; the eventfd covers the poll() waiters.
  ::shutdown(fd_.get(), SHUT_RDWR);
}

void OsSocket::WaitReadable(int stop) const {
  // With stop at -1 the count of 2 leaves the third entry out. An interrupting signal restarts the
  // wait; another poll error just returns to the caller.
  pollfd fds[3] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}, {stop, POLLIN, 0}};
  while (::poll(fds, stop >= 0 ? 3 : 2, -1) < 0 && errno == EINTR) {
  }
}

void OsSocket::WaitWritable() const {
  pollfd fds[2] = {{fd_.get(), POLLOUT, 0}, {wake_.get(), POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
}

Result<size_t> OsSocket::SendTo(std::span<const uint8_t> data, const wireguard::Endpoint& to,
                                bool waitWritable) const {
  sockaddr_storage address{};
  socklen_t length = to.ToSockaddr(address, v6_);
  for (;;) {
    if (IsShut()) return Fail(ClosedConnectionError());
    ssize_t n = ::sendto(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&address), length);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!waitWritable) return 0;
      WaitWritable();
      continue;
    }
    // A shutdown between the check above and sendto can surface as a plain errno; it is reported
    // as the closed connection, not as a write failure.
    if (IsShut()) return Fail(ClosedConnectionError());
    return Fail(Wrapf(ErrnoError(errno), "write udp {}", to.ToString()));
  }
}

}  // namespace korvel::engine::internal::bind
