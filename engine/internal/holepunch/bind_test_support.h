// Test support: a SharedBind on loopback whose receive function runs as a
// WireGuard device would run it, and plain UDP sockets playing the far end.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/internal/bind/shared_bind.h"
#include "engine/internal/bind/udp_socket.h"
#include "engine/internal/obfs/sm4.h"
#include "lib/wireguard/crypto.h"

namespace korvel::engine::internal::holepunch::testing {

using Bytes = std::vector<uint8_t>;

inline std::shared_ptr<const obfs::SM4Cipher> TestCipher() {
  static const std::shared_ptr<const obfs::SM4Cipher> cipher = [] {
    std::array<uint8_t, 16> key{};
    wireguard::crypto::RandomBytes(key);
    return std::make_shared<const obfs::SM4Cipher>(obfs::NewSM4Cipher(key).value());
  }();
  return cipher;
}

// A shared socket on every local address and a thread that keeps calling its
// socket receive function, so magic requests are answered and responses
// handed on; what WireGuard would get is kept in delivered().
class ReceivingBind {
 public:
  ReceivingBind() {
    auto socket = bind::OpenUDPSocket(0);
    if (!socket) return;
    auto shared = bind::SharedBind::New(std::move(*socket), {.cipher = TestCipher()});
    if (!shared) return;
    bind_ = *shared;
    device_ = bind_->NewDeviceBind();
    auto opened = device_->Open(0);
    if (!opened) return;
    thread_ = std::thread([this, receive = opened->receivers.at(0)] {
      std::vector<Bytes> storage(bind::SharedBind::kBatchSize, Bytes(2048));
      std::vector<std::span<uint8_t>> views(storage.begin(), storage.end());
      std::vector<size_t> sizes(storage.size());
      std::vector<wireguard::Endpoint> endpoints(storage.size());
      while (true) {
        auto n = receive(views, sizes, endpoints);
        if (!n) {
          if (n.error().Is(ErrorCode::kClosed)) return;
          continue;
        }
        std::unique_lock lock(mu_);
        for (size_t i = 0; i < *n; ++i) delivered_.emplace_back(storage[i].begin(), storage[i].begin() + sizes[i]);
        held_at_gate_ = held_;
        ++batches_;
        gate_.notify_all();
        gate_.wait(lock, [&] { return !held_ || steps_ > 0; });
        if (held_) --steps_;
        held_at_gate_ = false;
      }
    });
  }
  ~ReceivingBind() {
    ReleaseReader();
    if (device_) (void)device_->Close();
    if (thread_.joinable()) thread_.join();
    if (device_) device_->Release();
    if (bind_ && !bind_->IsClosed()) (void)bind_->Release();
  }
  ReceivingBind(const ReceivingBind&) = delete;
  ReceivingBind& operator=(const ReceivingBind&) = delete;

  bool ok() const { return thread_.joinable(); }
  const std::shared_ptr<bind::SharedBind>& bind() const { return bind_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(bind_->Port()); }
  std::vector<Bytes> delivered() {
    std::lock_guard lock(mu_);
    return delivered_;
  }

  // Keeps the receive thread off the socket, as a machine too busy to run it
  // would, until ReleaseReader: a datagram of its own wakes the thread, which
  // then stops before its next read. What arrives meanwhile waits unread.
  bool HoldReader() {
    std::unique_lock lock(mu_);
    held_ = true;
    fsutil::UniqueFd nudge(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(bind_->Port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const char wake = 0;
    if (::sendto(nudge.get(), &wake, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != 1) return false;
    return gate_.wait_for(lock, std::chrono::seconds(10), [&] { return held_at_gate_; });
  }
  void ReleaseReader() {
    std::lock_guard lock(mu_);
    held_ = false;
    gate_.notify_all();
  }
  // Lets the held thread take one more batch off the socket (what a read
  // gets, at most kBatchSize datagrams) and hand it on, then holds it again;
  // false when it did not get back within 10 s.
  bool Step() {
    std::unique_lock lock(mu_);
    const uint64_t before = batches_;
    ++steps_;
    gate_.notify_all();
    return gate_.wait_for(lock, std::chrono::seconds(10), [&] { return batches_ > before && held_at_gate_; });
  }

 private:
  std::shared_ptr<bind::SharedBind> bind_;
  std::shared_ptr<wireguard::Bind> device_;
  std::thread thread_;
  std::mutex mu_;  // guards delivered_ and the gate's fields
  std::vector<Bytes> delivered_;
  std::condition_variable gate_;
  bool held_ = false;
  bool held_at_gate_ = false;
  int steps_ = 0;         // batches the held thread may still take
  uint64_t batches_ = 0;  // handed on so far
};

struct Datagram {
  Bytes data;
  wireguard::Endpoint from;
  // When the kernel took it in, so that a late reading thread does not move it.
  std::chrono::steady_clock::time_point at;
};

// The steady clock's time at a reading of the system clock (the kernel's
// arrival stamps): from the two clocks read side by side, again while a
// thread switch may have come between the readings, which would shift it.
inline std::chrono::steady_clock::time_point SteadyAt(std::chrono::system_clock::time_point at) {
  using std::chrono::steady_clock;
  auto narrowest = steady_clock::duration::max();
  steady_clock::time_point steady;
  std::chrono::system_clock::time_point system;
  for (int tries = 0; tries < 100 && narrowest > std::chrono::microseconds(20); ++tries) {
    const steady_clock::time_point before = steady_clock::now();
    const std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
    const steady_clock::duration width = steady_clock::now() - before;
    if (width < narrowest) {
      narrowest = width;
      steady = before + width / 2;
      system = now;
    }
  }
  return steady - std::chrono::duration_cast<steady_clock::duration>(system - at);
}

// A plain UDP socket on a loopback address: the exit node or the peer.
class UdpPeer {
 public:
  explicit UdpPeer(const char* address = "127.0.0.1") {
    auto ip = wireguard::IpAddress::Parse(address);
    fd_.Reset(::socket(ip->IsV4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_storage local{};
    socklen_t length = wireguard::Endpoint(*ip, 0).ToSockaddr(local, false);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&local), length) != 0) {
      fd_.Reset();
      return;
    }
    endpoint_ = wireguard::Endpoint(*ip, *bind::LocalPort(fd_.get()));
    const int on = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  }
  bool ok() const { return fd_.valid(); }
  const wireguard::Endpoint& endpoint() const { return endpoint_; }
  uint16_t port() const { return endpoint_.Port(); }

  // Room for a flood that arrives before it is read (root may pass the
  // system's limit).
  bool ReceiveBuffer(int bytes) const {
    return ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0 ||
           ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
  }
  void SendTo(const wireguard::Endpoint& to, const Bytes& data) const {
    sockaddr_storage address{};
    socklen_t length = to.ToSockaddr(address, endpoint_.Address().IsV6());
    ASSERT_EQ(::sendto(fd_.get(), data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&address), length),
              static_cast<ssize_t>(data.size()));
  }
  std::optional<Datagram> Receive(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) const {
    pollfd pfd{fd_.get(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    Datagram datagram{Bytes(65536), {}, std::chrono::steady_clock::now()};
    sockaddr_storage from{};
    iovec data{datagram.data.data(), datagram.data.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_.get(), &message, 0);
    if (n < 0) return std::nullopt;
    datagram.data.resize(static_cast<size_t>(n));
    datagram.from = wireguard::Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&from), message.msg_namelen);
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_TIMESTAMPNS) continue;
      timespec arrived{};
      std::memcpy(&arrived, CMSG_DATA(header), sizeof arrived);
      const auto since = std::chrono::seconds(arrived.tv_sec) + std::chrono::nanoseconds(arrived.tv_nsec);
      datagram.at = SteadyAt(std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(since)));
    }
    return datagram;
  }

 private:
  fsutil::UniqueFd fd_;
  wireguard::Endpoint endpoint_;
};

inline Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace korvel::engine::internal::holepunch::testing
