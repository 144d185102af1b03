// The receive side of SharedBind: the two receive functions of an Open, the
// batch read and the classification of each datagram.
#include <linux/sockios.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "engine/internal/logger/logger.h"
#include "engine/internal/bind/session.h"
#include "engine/internal/bind/shared_bind.h"
#include "engine/internal/obfs/obfs.h"

namespace korvel::engine::internal::bind {
namespace {

bool StartsWith(std::span<const uint8_t> data, std::string_view marker) {
  return data.size() >= kMagicPacketSize && std::memcmp(data.data(), marker.data(), marker.size()) == 0;
}

// Counts one call of a receive function for Close to wait on.
class ActiveCall {
 public:
  explicit ActiveCall(SharedBind::Session& session) : session_(session) {
    std::lock_guard lock(session_.activeMu);
    ++session_.active;
  }
  ~ActiveCall() {
    {
      std::lock_guard lock(session_.activeMu);
      --session_.active;
    }
    session_.idle.notify_all();
  }
  ActiveCall(const ActiveCall&) = delete;
  ActiveCall& operator=(const ActiveCall&) = delete;

 private:
  SharedBind::Session& session_;
};

int64_t Ticks(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

int64_t Nanoseconds(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// When the last datagram read from fd reached the host, on the steady clock:
// the kernel stamps each datagram with the wall clock as it arrives, so its
// age is taken on that clock now. Nullopt when the kernel has no stamp.
std::optional<int64_t> LastArrival(int fd) {
  timespec stamp{};
  if (::ioctl(fd, SIOCGSTAMPNS, &stamp) != 0) return std::nullopt;
  timespec wall{};
  ::clock_gettime(CLOCK_REALTIME, &wall);
  const int64_t age = std::max<int64_t>(0, Nanoseconds(wall) - Nanoseconds(stamp));
  return Ticks(std::chrono::steady_clock::now()) - age;
}

// One recvmmsg straight into the caller's buffers: how many datagrams, 0 when
// none was waiting, or "<errno text>". A datagram cut short by its buffer has
// size 0.
Result<size_t> ReadPlain(int fd, SharedBind::Session& session, std::span<const std::span<uint8_t>> buffers,
                         std::span<size_t> sizes, std::span<wireguard::Endpoint> endpoints) {
  const size_t n = std::min({SharedBind::kBatchSize, buffers.size(), sizes.size(), endpoints.size()});
  for (size_t i = 0; i < n; ++i) {
    session.iovecs[i] = {buffers[i].data(), buffers[i].size()};
    session.messages[i] = {};
    msghdr& header = session.messages[i].msg_hdr;
    header.msg_name = &session.addresses[i];
    header.msg_namelen = sizeof(sockaddr_storage);
    header.msg_iov = &session.iovecs[i];
    header.msg_iovlen = 1;
  }
  int got;
  do {
    got = ::recvmmsg(fd, session.messages.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return Fail(ErrnoError(errno));
  }
  for (size_t i = 0; i < static_cast<size_t>(got); ++i) {
    const msghdr& header = session.messages[i].msg_hdr;
    sizes[i] = (header.msg_flags & MSG_TRUNC) != 0 ? 0 : session.messages[i].msg_len;
    endpoints[i] = wireguard::Endpoint::FromSockaddr(reinterpret_cast<const sockaddr*>(header.msg_name),
                                                     header.msg_namelen);
  }
  return static_cast<size_t>(got);
}

}  // namespace

Result<std::pair<wireguard::Bind::Opened, std::shared_ptr<SharedBind::Session>>> SharedBind::Open() {
  if (IsClosed()) return Fail(ClosedConnectionError());
  auto session = std::make_shared<Session>();
  session->stop.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!session->stop) return Fail(Wrap(ErrnoError(errno), "failed to create eventfd"));
  uint16_t port = 0;
  {
    std::unique_lock lock(mu_);
    if (!udpConn_) return Fail(ClosedConnectionError());
    port = port_;
  }
  // The functions hold the bind weakly, so a device that outlives its
  // bind sees the closed-connection error instead of keeping it alive.
  std::weak_ptr<SharedBind> weak = weak_from_this();
  wireguard::Bind::Opened opened;
  opened.port = port;
  opened.receivers.push_back([weak, session](std::span<const std::span<uint8_t>> buffers,
                                             std::span<size_t> sizes,
                                             std::span<wireguard::Endpoint> endpoints) -> Result<size_t> {
    auto self = weak.lock();
    if (!self) return Fail(ClosedConnectionError());
    return self->ReceiveFromSocket(*session, buffers, sizes, endpoints);
  });
  opened.receivers.push_back([weak, session](std::span<const std::span<uint8_t>>, std::span<size_t>,
                                             std::span<wireguard::Endpoint>) -> Result<size_t> {
    auto self = weak.lock();
    if (!self) return Fail(ClosedConnectionError());
    return self->ReceiveFromQueue(*session);
  });
  return std::make_pair(std::move(opened), std::move(session));
}

void SharedBind::StopSession(Session& session) {
  session.stopped.store(true, std::memory_order_release);
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(session.stop.get(), &one, sizeof(one));
  {
    // Under the lock, so a receive function about to wait for a rebind sees
    // the flag or gets the notification.
    std::unique_lock lock(mu_);
    rebindingCond_.notify_all();
  }
  std::unique_lock lock(session.activeMu);
  session.idle.wait(lock, [&] { return session.active == 0; });
  // What it held is never handled now.
  if (std::exchange(session.holding, false)) --holding_;
}

void SharedBind::WaitForRebind(const Session& session) {
  std::unique_lock lock(mu_);
  while (rebinding_ && !udpConn_ && !IsClosed() && !session.stopped.load(std::memory_order_acquire)) {
    logger::Debug("Receive task waiting for rebind to complete");
    rebindingCond_.wait(lock);
  }
}

Result<size_t> SharedBind::ReceiveFromSocket(Session& session, std::span<const std::span<uint8_t>> buffers,
                                             std::span<size_t> sizes,
                                             std::span<wireguard::Endpoint> endpoints) {
  ActiveCall call(session);
  for (;;) {
    if (IsClosed() || session.stopped.load(std::memory_order_acquire)) return Fail(ClosedConnectionError());
    std::shared_ptr<OsSocket> socket = CurrentSocket();
    if (socket) {
      Result<size_t> count = ReadBatch(*socket, session, buffers, sizes, endpoints);
      const bool retired = socket->IsShut();
      socket.reset();  // never held while waiting, so a retired socket can close
      if (count) {
        const size_t delivered = Classify(*count, buffers, sizes, endpoints);
        Handled(session);
        return delivered;
      }
      Handled(session);
      if (IsClosed() || session.stopped.load(std::memory_order_acquire)) return Fail(ClosedConnectionError());
      bool rebinding = false;
      {
        std::shared_lock lock(mu_);
        rebinding = rebinding_;
      }
      // A socket swapped out by CloseSocket or Rebind is not the device's
      // error, even when the rebind has already finished.
      if (!rebinding && !retired) return Fail(count.error());
      logger::Debug("Receive got error during rebind, waiting for new socket: {}", count.error());
    }
    WaitForRebind(session);
  }
}

Result<size_t> SharedBind::ReceiveFromQueue(Session& session) {
  // Nothing in the engine feeds packets to the bind in-process, so this
  // function only waits for the bind or this Open to close.
  ActiveCall call(session);
  pollfd fds[2] = {{closeEvent_.get(), POLLIN, 0}, {session.stop.get(), POLLIN, 0}};
  while (!IsClosed() && !session.stopped.load(std::memory_order_acquire)) {
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
  }
  return Fail(ClosedConnectionError());
}

Result<size_t> SharedBind::ReadBatch(const OsSocket& socket, Session& session,
                                     std::span<const std::span<uint8_t>> buffers, std::span<size_t> sizes,
                                     std::span<wireguard::Endpoint> endpoints) {
  // What is left of the last coalesced read goes first, even when it came
  // through a socket retired since.
  if (session.coalesced.Pending()) {
    const size_t n = session.coalesced.Cut(buffers, sizes, endpoints);
    if (n > 0) return n;
  }
  for (;;) {
    if (session.stopped.load(std::memory_order_acquire)) return Fail(ClosedConnectionError());
    if (socket.IsShut()) return Fail(ClosedConnectionError());
    // Counted before the read, so a datagram taken off the socket is never
    // out of sight of HandledArrivalsBefore, which looks at the socket first.
    if (!session.holding) {
      session.holding = true;
      ++holding_;
    }
    Result<size_t> got = socket.coalesces() ? session.coalesced.Receive(socket.fd(), buffers, sizes, endpoints)
                                            : ReadPlain(socket.fd(), session, buffers, sizes, endpoints);
    if (!got) return Fail(Wrapf(got.error(), "read udp port {}", socket.port()));
    if (*got > 0) {
      if (std::optional<int64_t> arrived = LastArrival(socket.fd())) session.lastArrival = *arrived;
      return got;
    }
    Handled(session);
    socket.WaitReadable(session.stop.get());
  }
}

void SharedBind::Handled(Session& session) {
  // Datagrams of a coalesced read still to be handed out are not handled yet.
  if (!session.holding || session.coalesced.Pending()) return;
  for (int64_t seen = handledArrival_.load();
       seen < session.lastArrival && !handledArrival_.compare_exchange_weak(seen, session.lastArrival);) {
  }
  session.holding = false;
  --holding_;
}

bool SharedBind::HandledArrivalsBefore(std::chrono::steady_clock::time_point t) const {
  if (handledArrival_.load() >= Ticks(t)) return true;
  std::shared_ptr<OsSocket> socket = CurrentSocket();
  if (!socket) return true;
  // The socket first: a datagram taken off it after this look is held by a
  // receive call counted before it read.
  pollfd queued{socket->fd(), POLLIN, 0};
  if (::poll(&queued, 1, 0) > 0 && (queued.revents & POLLIN) != 0) return false;
  return holding_.load() == 0;
}

size_t SharedBind::Classify(size_t count, std::span<const std::span<uint8_t>> buffers, std::span<size_t> sizes,
                            std::span<wireguard::Endpoint> endpoints) {
  size_t delivered = 0;
  for (size_t i = 0; i < count; ++i) {
    // Empty, or cut short by the buffer: never a valid message.
    if (sizes[i] == 0) continue;
    std::span<uint8_t> datagram = buffers[i].first(sizes[i]);
    const wireguard::Endpoint sender = endpoints[i];
    if (StartsWith(datagram, kMagicRequestMarker)) {
      if (sender.IsValid()) AnswerMagicRequest(datagram, sender);
      continue;
    }
    if (StartsWith(datagram, kMagicResponseMarker)) {
      if (sender.IsValid()) HandleMagicResponse(datagram, sender);
      continue;
    }
    size_t length = obfs::Deobfuscate(*cipher_, datagram);
    if (delivered != i) std::memmove(buffers[delivered].data(), datagram.data(), length);
    sizes[delivered] = length;
    endpoints[delivered] = sender;
    ++delivered;
  }
  return delivered;
}

void SharedBind::AnswerMagicRequest(std::span<const uint8_t> request, const wireguard::Endpoint& sender) {
  const wireguard::IpAddress address = sender.Address().MapToV6();
  MagicReplyLimiter::Address key{};
  std::ranges::copy(address.Bytes(), key.begin());
  if (!magicLimiter_.Allow(key, MagicReplyLimiter::Clock::now())) return;

  // The answer is never longer than the request: 23 bytes for 23 or more.
  std::array<uint8_t, kMagicPacketSize> response{};
  std::copy(kMagicResponseMarker.begin(), kMagicResponseMarker.end(), response.begin());
  std::copy_n(request.begin() + kMagicResponseMarker.size(), kMagicTokenSize,
              response.begin() + kMagicResponseMarker.size());
  std::shared_ptr<OsSocket> socket = CurrentSocket();
  // Never waits for a full send buffer: a lost answer is only the tester's time-out.
  if (socket) (void)socket->SendTo(response, sender, /*waitWritable=*/false);
}

void SharedBind::HandleMagicResponse(std::span<const uint8_t> response, const wireguard::Endpoint& sender) {
  std::shared_ptr<const MagicResponseCallback> callback = magicResponseCallback_.load();
  if (!callback) {
    logger::Debug("Magic response received but no callback registered");
    return;
  }
  (*callback)(sender, response.subspan(kMagicResponseMarker.size()).first<kMagicTokenSize>());
}

}  // namespace korvel::engine::internal::bind
