/*
 * Carries datagrams between the device and one UDP socket, and converts endpoints between text,
 * socket addresses and bytes. Open builds the socket and hands back a receiver function; that
 * function and Send work on the descriptor under a shared lock, which Close needs exclusively
 * before it can close it. The socket is IPv6 serving both families where the system allows, so
 * IPv4 addresses are mapped on the way out and unmapped on the way in.
 */
#include "lib/wireguard/conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "lib/fsutil/unique_fd.h"
#include "lib/wireguard/udp_segment.h"

namespace korvel::wireguard {

// Unmapping here gives an IPv4 peer one form, whether it was parsed from text or arrived on the
// IPv6 socket as ::ffff:192.0.2.1.
Endpoint::Endpoint(IpAddress address, uint16_t port) : address_(address.Unmap()), port_(port) {}

Result<Endpoint> Endpoint::Parse(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    // The length test comes before the index, so "[::1]" without a port is refused instead of read
    // past its end. In "[::1]:80" close is 4, the host is "::1" and the port text starts at 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return Failf("invalid endpoint: expected [address]:port");
    }
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return Failf("invalid endpoint: missing port");
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
    // The last colon of "::1:80" could belong to the address or precede a port, so unbracketed
    // IPv6 is refused.
    if (host.find(':') != std::string_view::npos) return Failf("invalid endpoint: IPv6 address needs brackets");
  }
  auto address = IpAddress::Parse(host);
  if (!address) return Failf("invalid endpoint: bad address");
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Parsing into a wider type lets 70000 be read and then refused instead of wrapping to 4464. The
  // end check refuses trailing text such as "80x". Port 0 is accepted.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return Failf("invalid endpoint: bad port");
  }
  return Endpoint(*address, static_cast<uint16_t>(port));
}

Endpoint Endpoint::FromSockaddr(const sockaddr* address, socklen_t length) {
  // The length is checked before the cast, so a short address is not read as a full one. An
  // unknown family or a short length gives a default Endpoint.
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return Endpoint(IpAddress::V4(std::span<const uint8_t, 4>(reinterpret_cast<const uint8_t*>(&in->sin_addr), 4)),
                    ntohs(in->sin_port));
  }
  if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    return Endpoint(
        IpAddress::V6(std::span<const uint8_t, 16>(reinterpret_cast<const uint8_t*>(&in6->sin6_addr), 16)),
        ntohs(in6->sin6_port));
  }
  return Endpoint();
}

// Pass v4_mapped for an IPv6 socket, which takes IPv4 destinations only in mapped form. The
// returned length is that of the structure filled in, not of the storage.
socklen_t Endpoint::ToSockaddr(sockaddr_storage& out, bool v4_mapped) const {
  std::memset(&out, 0, sizeof out);
  if (address_.IsV4() && !v4_mapped) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    in->sin_family = AF_INET;
    in->sin_port = htons(port_);
    std::memcpy(&in->sin_addr, address_.Bytes().data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port_);
  std::memcpy(&in6->sin6_addr, address_.MapToV6().Bytes().data(), 16);
  return sizeof(sockaddr_in6);
}

std::vector<uint8_t> Endpoint::IdentityBytes() const {
  auto bytes = address_.Bytes();
  std::vector<uint8_t> out(bytes.begin(), bytes.end());
  out.push_back(static_cast<uint8_t>(port_ >> 8));
  out.push_back(static_cast<uint8_t>(port_));
  return out;
}

std::string Endpoint::ToString() const {
  if (address_.IsV6()) return fmt::format("[{}]:{}", address_.ToString(), port_);
  return fmt::format("{}:{}", address_.ToString(), port_);
}

namespace {

constexpr size_t kUdpBatchSize = 128;

Error ClosedConnection() { return MakeError("use of closed network connection", ErrorCode::kClosed); }

// One opened socket. Receivers and senders hold io_mu shared while they use
// the descriptor; Close signals wake (which ends every poll), then takes io_mu
// exclusively and closes, so the descriptor number is never used after reuse.
struct UdpSocket {
  std::shared_mutex io_mu;  // see above; leaf lock
  fsutil::UniqueFd fd;
  fsutil::UniqueFd wake;
  bool v6 = false;
  bool closed = false;  // written under io_mu exclusive
  UdpSegmentation segmentation;
  bool coalesced = false;  // UDP_GRO on; then reads go through reads
  CoalescedReads reads;    // the one receiver's only

  void Shut() {
    const uint64_t one = 1;
    // Must precede the lock: an idle receiver polls while holding io_mu shared, and the exclusive
    // lock would wait for it forever. The counter is not read back, so wake stays readable for
    // later polls too.
    [[maybe_unused]] ssize_t ignored = ::write(wake.get(), &one, sizeof one);
    ::shutdown(fd.get(), SHUT_RDWR);
    std::unique_lock lock(io_mu);
    closed = true;
    fd.Reset();
  }
};

// Waits until the socket is readable or closed; false when closed.
Result<bool> WaitReadable(UdpSocket& socket) {
  pollfd fds[2] = {{socket.fd.get(), POLLIN, 0}, {socket.wake.get(), POLLIN, 0}};
  if (::poll(fds, 2, -1) < 0 && errno != EINTR) return Fail(Wrap(ErrnoError(errno), "failed to poll"));
  // An interrupted poll leaves revents at zero and so returns true; the caller then tries to
  // receive and comes back here. Wake takes precedence over datagrams still queued.
  return !(fds[1].revents & POLLIN);
}

// io_mu held shared.
Result<size_t> ReceiveCoalesced(UdpSocket& socket, std::span<const std::span<uint8_t>> buffers,
                                std::span<size_t> sizes, std::span<Endpoint> endpoints) {
  for (;;) {
    auto received = socket.reads.Receive(socket.fd.get(), buffers, sizes, endpoints);
    if (!received) return Fail(Wrap(received.error(), "failed to receive"));
    if (*received > 0) return received;
    auto open = WaitReadable(socket);
    if (!open) return Fail(open.error());
    if (!*open) return Fail(ClosedConnection());
  }
}

Result<size_t> ReceiveBatch(UdpSocket& socket, std::span<const std::span<uint8_t>> buffers, std::span<size_t> sizes,
                            std::span<Endpoint> endpoints) {
  // Held through the waiting as well, so the descriptor cannot be closed and its number reused
  // between poll and receive.
  std::shared_lock lock(socket.io_mu);
  if (socket.closed) return Fail(ClosedConnection());
  if (socket.coalesced) return ReceiveCoalesced(socket, buffers, sizes, endpoints);
  // The batch size bounds the stack arrays below, and the spans bound what is written for the
  // caller.
  const size_t n = std::min({buffers.size(), kUdpBatchSize, sizes.size(), endpoints.size()});
  mmsghdr messages[kUdpBatchSize];
  iovec vectors[kUdpBatchSize];
  sockaddr_storage addresses[kUdpBatchSize];
  for (size_t i = 0; i < n; ++i) {
    vectors[i] = {buffers[i].data(), buffers[i].size()};
    messages[i] = {};
    messages[i].msg_hdr.msg_name = &addresses[i];
    messages[i].msg_hdr.msg_namelen = sizeof addresses[i];
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    // The descriptor itself is blocking. MSG_DONTWAIT moves the waiting into WaitReadable, which
    // Close can end through wake.
    const int got = ::recvmmsg(socket.fd.get(), messages, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
    if (got > 0) {
      size_t count = 0;
      for (int i = 0; i < got; ++i) {
        // A datagram larger than the buffer is cut; no WireGuard message is
        // that large, so it is dropped rather than passed on truncated.
        if (messages[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
        // Closes the gaps left by dropped datagrams: if the first of three is cut, the second
        // moves to buffer 0 and the third to buffer 1. As count never exceeds i, no unread
        // datagram is overwritten. The buffers are expected to be equally large.
        if (static_cast<size_t>(i) != count) std::memcpy(buffers[count].data(), buffers[i].data(), messages[i].msg_len);
        sizes[count] = messages[i].msg_len;
        endpoints[count] = Endpoint::FromSockaddr(reinterpret_cast<const sockaddr*>(&addresses[i]),
                                                  messages[i].msg_hdr.msg_namelen);
        ++count;
      }
      // Zero when every datagram received was cut, so a caller must accept an empty batch.
      return count;
    }
    if (got < 0 && errno != EAGAIN && errno != EINTR) {
      return Fail(Wrap(ErrnoError(errno), "failed to receive"));
    }
    auto open = WaitReadable(socket);
    if (!open) return Fail(open.error());
    if (!*open) return Fail(ClosedConnection());
  }
}

// Keeps at most one current socket and can be opened again after Close. The socket is shared with
// its receiver and with running sends, so the structure and its lock outlive their removal from
// here.
class UdpBind : public Bind {
 public:
  Result<Opened> Open(uint16_t port) override {
    std::lock_guard lock(mu_);
    if (socket_) return Failf("bind already open");
    // Stays local until all required steps have succeeded. On an early return its destructor
    // closes the descriptors, and socket_ remains empty for another Open.
    auto socket = std::make_shared<UdpSocket>();
    socket->v6 = true;
    socket->fd.Reset(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket->fd && errno == EAFNOSUPPORT) {
      socket->v6 = false;
      socket->fd.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    }
    if (!socket->fd) return Fail(Wrap(ErrnoError(errno), "failed to create UDP socket"));
    sockaddr_storage address{};
    socklen_t length;
    if (socket->v6) {
      // Clearing IPV6_V6ONLY lets the one socket receive IPv4 too, on the same port.
      const int off = 0;
      ::setsockopt(socket->fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(port);
      in6->sin6_addr = in6addr_any;
      length = sizeof *in6;
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&address);
      in->sin_family = AF_INET;
      in->sin_port = htons(port);
      length = sizeof *in;
    }
    // Applies a mark set before this Open or while an earlier socket was in use.
    if (mark_ != 0) ::setsockopt(socket->fd.get(), SOL_SOCKET, SO_MARK, &mark_, sizeof mark_);
    if (::bind(socket->fd.get(), reinterpret_cast<sockaddr*>(&address), length) < 0) {
      return Fail(Wrap(ErrnoError(errno), "failed to bind UDP socket"));
    }
    // Reset to the full storage size, as getsockname reads it as the room available. Asking for
    // the port is needed because port 0 lets the kernel choose one.
    length = sizeof address;
    ::getsockname(socket->fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    const uint16_t actual = ntohs(socket->v6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    socket->segmentation.Probe(socket->fd.get());
    socket->coalesced = CoalescedReads::Enable(socket->fd.get());
    SetLargeSocketBuffers(socket->fd.get());
    // Starts at zero, hence unreadable until Shut writes to it.
    socket->wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!socket->wake) return Fail(Wrap(ErrnoError(errno), "failed to create eventfd"));
    socket_ = socket;
    Opened opened;
    opened.port = actual;
    opened.receivers.push_back(
        [socket](std::span<const std::span<uint8_t>> buffers, std::span<size_t> sizes, std::span<Endpoint> endpoints) {
          return ReceiveBatch(*socket, buffers, sizes, endpoints);
        });
    return opened;
  }

  Status Close() override {
    std::shared_ptr<UdpSocket> socket;
    {
      std::lock_guard lock(mu_);
      // Taken out under mu_ but shut after its release, because Shut waits for running sends and
      // would otherwise hold up other calls on the bind. A second Close finds nothing and
      // succeeds.
      socket = std::move(socket_);
    }
    if (socket) socket->Shut();
    return {};
  }

  Status SetMark(uint32_t mark) override {
    std::lock_guard lock(mu_);
    // Stored even without a socket, for the next Open to apply. Close needs mu_ to take the socket
    // away, so the descriptor used below stays open during this call.
    mark_ = mark;
    if (socket_ && ::setsockopt(socket_->fd.get(), SOL_SOCKET, SO_MARK, &mark_, sizeof mark_) < 0) {
      return Fail(Wrap(ErrnoError(errno), "failed to set firewall mark"));
    }
    return {};
  }

  Status Send(std::span<const std::span<const uint8_t>> buffers, const Endpoint& endpoint) override {
    std::shared_ptr<UdpSocket> socket;
    {
      std::lock_guard lock(mu_);
      socket = socket_;
    }
    if (!socket) return Fail(ClosedConnection());
    std::shared_lock io_lock(socket->io_mu);
    // Close may have run after mu_ was released above, so the flag is checked again under io_mu.
    if (socket->closed) return Fail(ClosedConnection());
    if (!socket->v6 && endpoint.Address().IsV6()) return Failf("failed to send: no IPv6 socket");
    sockaddr_storage address;
    const socklen_t length = endpoint.ToSockaddr(address, socket->v6);
    // One per thread, so concurrent senders, who hold io_mu only shared, do not overwrite each
    // other's plan.
    thread_local SegmentedBatch batch;
    batch.Plan(buffers, address, length, socket->segmentation.enabled());
    // The socket blocks while its buffer is full: EAGAIN does not happen.
    if (auto status = batch.Send(socket->fd.get(), 0, socket->segmentation, [] { return false; }); !status) {
      return Fail(Wrap(status.error(), "failed to send"));
    }
    return {};
  }

  Result<Endpoint> ParseEndpoint(std::string_view text) override { return Endpoint::Parse(text); }
  size_t BatchSize() const override { return kUdpBatchSize; }

 private:
  std::mutex mu_;  // guards socket_, mark_; taken before a socket's io_mu
  std::shared_ptr<UdpSocket> socket_;
  uint32_t mark_ = 0;
};

}  // namespace

void SetLargeSocketBuffers(int fd) {
  // 7 MiB, or 7 340 032 bytes.
  constexpr int kSize = 7 << 20;
  for (auto [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
    // The FORCE options may exceed the system's limit but need CAP_NET_ADMIN. Without it the plain
    // option is tried, which the kernel caps at that limit. Failure of both is not reported, and
    // the socket keeps the size it had.
    if (::setsockopt(fd, SOL_SOCKET, force, &kSize, sizeof kSize) != 0) {
      ::setsockopt(fd, SOL_SOCKET, plain, &kSize, sizeof kSize);
    }
  }
}

std::shared_ptr<Bind> NewUdpBind() { return std::make_shared<UdpBind>(); }

}  // namespace korvel::wireguard
