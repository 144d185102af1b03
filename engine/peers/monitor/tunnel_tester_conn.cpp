#include "engine/peers/monitor/tunnel_tester_conn.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "engine/internal/util/host_port.h"
#include "lib/fsutil/unique_fd.h"

namespace korvel::engine::peers::monitor {
namespace {

using Clock = std::chrono::steady_clock;

Error TimeoutError() { return Error("i/o timeout", ErrorCode::kDeadlineExceeded); }

class StackConn final : public ProbeConn {
 public:
  explicit StackConn(netstack::UDPEndpoint endpoint) : endpoint_(std::move(endpoint)) {}
  ~StackConn() override { (void)endpoint_.Close(); }

  Result<size_t> Write(std::span<const uint8_t> datagram) override { return endpoint_.Write(datagram); }
  Result<size_t> Read(std::span<uint8_t> buffer, Clock::time_point deadline) override {
    endpoint_.SetReadDeadline(deadline);
    return endpoint_.Read(buffer);
  }
  Status Close() override { return endpoint_.Close(); }

 private:
  netstack::UDPEndpoint endpoint_;
};

class HostConn final : public ProbeConn {
 public:
  explicit HostConn(fsutil::UniqueFd fd) : fd_(std::move(fd)) {}

  Result<size_t> Write(std::span<const uint8_t> datagram) override {
    if (!fd_.valid()) return Fail(Error("use of closed network connection", ErrorCode::kClosed));
    ssize_t n = ::send(fd_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL);
    if (n < 0) return Fail(Wrap(ErrnoError(errno), "write udp"));
    return static_cast<size_t>(n);
  }
  Result<size_t> Read(std::span<uint8_t> buffer, Clock::time_point deadline) override {
    if (!fd_.valid()) return Fail(Error("use of closed network connection", ErrorCode::kClosed));
    while (true) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Fail(TimeoutError());
      pollfd pfd{fd_.get(), POLLIN, 0};
      int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return Fail(Wrap(ErrnoError(errno), "read udp"));
      if (ready == 0) continue;  // the loop's check reports the time-out
      ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n < 0) return Fail(Wrap(ErrnoError(errno), "read udp"));
      return static_cast<size_t>(n);
    }
  }
  Status Close() override {
    fd_.Reset();
    return {};
  }

 private:
  fsutil::UniqueFd fd_;
};

struct AddrInfoFree {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

}  // namespace

Dialer ProbeStackDialer(std::shared_ptr<ProbeStack> stack) {
  return [stack = std::move(stack)](std::string_view network,
                                    std::string_view address) -> Result<std::unique_ptr<ProbeConn>> {
    Result<netstack::UDPEndpoint> endpoint = stack->Dial(network, address);
    if (!endpoint) return Fail(endpoint.error());
    return std::make_unique<StackConn>(std::move(*endpoint));
  };
}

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
      lastErrno = errno;
      continue;
    }
    return std::make_unique<HostConn>(std::move(fd));
  }
  return Fail(Wrapf(ErrnoError(lastErrno), "dial {} {}", network, address));
}

}  // namespace korvel::engine::peers::monitor
