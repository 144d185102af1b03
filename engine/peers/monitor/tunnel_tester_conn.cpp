/*
 * Gives the tunnel tester two kinds of datagram connection behind one interface: an endpoint of
 * the probe network stack, or a connected UDP socket of the host. A dial yields the connection,
 * which the tester then writes to, reads with a deadline and asks for a wake when data arrives.
 * For host sockets those wakes come from one process-wide epoll thread, which looks each up by
 * descriptor number. A socket must therefore leave that table before its descriptor is closed.
 */
#include "engine/peers/monitor/tunnel_tester_conn.h"

#include <netdb.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "engine/internal/util/host_port.h"
#include "lib/fsutil/unique_fd.h"

namespace korvel::engine::peers::monitor {
namespace {

using Clock = std::chrono::steady_clock;

Error TimeoutError() { return Error("i/o timeout", ErrorCode::kDeadlineExceeded); }

// Adapts a stack endpoint. The deadline is set on the endpoint anew before each read, so none
// carries over from the read before.
class StackConn final : public ProbeConn {
 public:
  explicit StackConn(netstack::UDPEndpoint endpoint) : endpoint_(std::move(endpoint)) {}
  ~StackConn() override { (void)endpoint_.Close(); }

  Result<size_t> Write(std::span<const uint8_t> datagram) override { return endpoint_.Write(datagram); }
  Result<size_t> Read(std::span<uint8_t> buffer, Clock::time_point deadline) override {
    endpoint_.SetReadDeadline(deadline);
    return endpoint_.Read(buffer);
  }
  void OnReadable(std::function<void()> wake) override { endpoint_.OnReadable(std::move(wake)); }
  Status Close() override { return endpoint_.Close(); }

 private:
  netstack::UDPEndpoint endpoint_;
};

// The readiness of host sockets: one epoll thread for all, started on first use.
class HostReadiness {
 public:
  // Never destroyed: a probe thread that a scheduler's last job left detached
  // may still forget its socket while the process exits.
  static HostReadiness& Get() {
    // Raw static storage has no destructor to run at exit. An ordinary static would destroy
    // thread_, whose join would wait on a loop that has no stop signal. The static pointer's
    // initializer still makes construction happen once, even with concurrent first callers.
    alignas(HostReadiness) static unsigned char storage[sizeof(HostReadiness)];
    static HostReadiness* const readiness = std::construct_at(reinterpret_cast<HostReadiness*>(storage));
    return *readiness;
  }

  // Edge-triggered: a wake per arrival after the socket was drained.
  void Watch(int fd, std::function<void()> wake) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) thread_ = std::jthread([this] { Run(); });
    wakes_[fd] = std::make_shared<const std::function<void()>>(std::move(wake));
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET;
    // The kernel hands this number back with each event, and Run uses it as the key into wakes_. A
    // socket that already holds data when it is added is reported too.
    event.data.fd = fd;
    (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event);
  }
  // Before the socket closes, so a number used again meets no stale wake.
  void Forget(int fd) {
    std::lock_guard lock(mu_);
    (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    wakes_.erase(fd);
  }

  // Public because std::construct_at in Get has to reach it.
  HostReadiness() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}

 private:

  void Run() {
    std::array<epoll_event, 16> events{};
    while (true) {
      const int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      for (int i = 0; i < n; ++i) {
        const int fd = events[static_cast<size_t>(i)].data.fd;
        // The shared pointer keeps the function alive through the call even if Forget erases the
        // entry meanwhile. So a wake can still be running, or about to run, after Forget returns.
        std::shared_ptr<const std::function<void()>> wake;
        {
          std::lock_guard lock(mu_);
          if (auto it = wakes_.find(fd); it != wakes_.end()) wake = it->second;
        }
        if (wake) (*wake)();
      }
    }
  }

  fsutil::UniqueFd epoll_;
  std::mutex mu_;  // guards wakes_ and thread_; leaf lock, never held for a wake
  std::unordered_map<int, std::shared_ptr<const std::function<void()>>> wakes_;
  std::jthread thread_;
};

class HostConn final : public ProbeConn {
 public:
  explicit HostConn(fsutil::UniqueFd fd) : fd_(std::move(fd)) {}
  ~HostConn() override { (void)Close(); }

  Result<size_t> Write(std::span<const uint8_t> datagram) override {
    if (!fd_.valid()) return Fail(Error("use of closed network connection", ErrorCode::kClosed));
    ssize_t n = ::send(fd_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL);
    if (n < 0) return Fail(Wrap(ErrnoError(errno), "write udp"));
    return static_cast<size_t>(n);
  }
  // Tries the socket before looking at the clock, so a deadline already past still yields a
  // waiting datagram. After poll returns, or a signal interrupts, the loop goes round and receives
  // again.
  Result<size_t> Read(std::span<uint8_t> buffer, Clock::time_point deadline) override {
    if (!fd_.valid()) return Fail(Error("use of closed network connection", ErrorCode::kClosed));
    while (true) {
      ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EAGAIN && errno != EINTR) return Fail(Wrap(ErrnoError(errno), "read udp"));
      // Rounded up because poll counts whole milliseconds: with 0.3 ms left it waits 1 ms, where
      // rounding down would give 0 and a time-out before the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Fail(TimeoutError());
      pollfd pfd{fd_.get(), POLLIN, 0};
      int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) return Fail(Wrap(ErrnoError(errno), "read udp"));
    }
  }
  void OnReadable(std::function<void()> wake) override {
    if (!fd_.valid()) return;
    wake_ = std::make_shared<const std::function<void()>>(std::move(wake));
    HostReadiness::Get().Watch(fd_.get(), *wake_);
  }
  // Only the first call does anything; later ones, the destructor's included, find the descriptor
  // invalid. wake_ is emptied before it is called, so closing wakes the reader once.
  Status Close() override {
    if (!fd_.valid()) return {};
    if (wake_) HostReadiness::Get().Forget(fd_.get());
    fd_.Reset();
    if (auto wake = std::exchange(wake_, nullptr)) (*wake)();
    return {};
  }

 private:
  fsutil::UniqueFd fd_;
  std::shared_ptr<const std::function<void()>> wake_;  // also called on close
};

struct AddrInfoFree {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

}  // namespace

// The returned dialer shares ownership of the stack, which therefore lives at least as long as any
// copy of the dialer.
Dialer ProbeStackDialer(std::shared_ptr<ProbeStack> stack) {
  return [stack = std::move(stack)](std::string_view network,
                                    std::string_view address) -> Result<std::unique_ptr<ProbeConn>> {
    Result<netstack::UDPEndpoint> endpoint = stack->Dial(network, address);
    if (!endpoint) return Fail(endpoint.error());
    return std::make_unique<StackConn>(std::move(*endpoint));
  };
}

// Tries the resolved addresses in order and keeps the first that connects. Connecting a UDP socket
// sends nothing, so success does not show that the peer answers. The resolver call may block.
Result<std::unique_ptr<ProbeConn>> DialHostUDP(std::string_view network, std::string_view address) {
  std::optional<internal::util::HostPort> parts = internal::util::SplitHostPort(address);
  if (!parts || parts->port.empty()) return Failf("dial {} {}: missing port in address", network, address);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* raw = nullptr;
  int rc = ::getaddrinfo(parts->host.c_str(), parts->port.c_str(), &hints, &raw);
  std::unique_ptr<addrinfo, AddrInfoFree> info(raw);
  if (rc != 0) return Failf("dial {} {}: {}", network, address, gai_strerror(rc));
  int lastErrno = 0;
  for (addrinfo* ai = info.get(); ai != nullptr; ai = ai->ai_next) {
    fsutil::UniqueFd fd(::socket(ai->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid() || ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      // Saved before fd's destructor closes the socket, which could change errno. If every address
      // fails, the error of the last one is returned.
      lastErrno = errno;
      continue;
    }
    return std::make_unique<HostConn>(std::move(fd));
  }
  return Fail(Wrapf(ErrnoError(lastErrno), "dial {} {}", network, address));
}

}  // namespace korvel::engine::peers::monitor
