#include "lib/wireguard/tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <shared_mutex>
#include <vector>

#include "lib/fsutil/unique_fd.h"
#include "lib/wireguard/tun_offload.h"

namespace korvel::wireguard {

bool TunEvents::Push(TunEvent event) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || events_.size() < capacity_; });
  if (closed_) return false;
  events_.push_back(event);
  cv_.notify_all();
  return true;
}

bool TunEvents::TryPush(TunEvent event) {
  std::lock_guard lock(mu_);
  if (closed_ || events_.size() >= capacity_) return false;
  events_.push_back(event);
  cv_.notify_all();
  return true;
}

std::optional<TunEvent> TunEvents::Pop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !events_.empty(); });
  if (events_.empty()) return std::nullopt;
  TunEvent event = events_.front();
  events_.pop_front();
  cv_.notify_all();
  return event;
}

std::optional<TunEvent> TunEvents::PopFor(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return closed_ || !events_.empty(); }) || events_.empty()) {
    return std::nullopt;
  }
  TunEvent event = events_.front();
  events_.pop_front();
  cv_.notify_all();
  return event;
}

void TunEvents::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool TunEvents::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

namespace {

constexpr size_t kTunBatchSize = 128;
// A GSO frame: the virtio-net header and an IP packet of at most 64 KiB.
constexpr size_t kFrameSize = offload::kVirtioNetHdrSize + 65535;

// TUNSETOFFLOAD bits newer than Debian 12's kernel headers (Linux 6.2).
constexpr unsigned kTunFUso4 = 0x20;
constexpr unsigned kTunFUso6 = 0x40;

Error ClosedError() { return MakeError("file already closed", ErrorCode::kClosed); }

Status SetInterfaceMtu(const std::string& name, int mtu) {
  fsutil::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return Fail(Wrap(ErrnoError(errno), "failed to set MTU"));
  ifreq request{};
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  request.ifr_mtu = mtu;
  if (::ioctl(sock.get(), SIOCSIFMTU, &request) < 0) return Fail(Wrap(ErrnoError(errno), "failed to set MTU"));
  return {};
}

// A kernel TUN interface without packet information. The descriptor is
// non-blocking; a blocked Read waits in poll beside an eventfd that Close
// signals. Reads and writes hold io_mu_ shared while they use the descriptor
// and Close takes it exclusively before closing, so no call ever touches a
// descriptor number that was closed and reused.
//
// With offloads (IFF_VNET_HDR), Read splits each frame into single packets,
// keeping what does not fit the caller's buffers for the next Read, and Write
// joins the packets of a flow into one frame; see tun_offload.h.
class NativeTun : public TunDevice {
 public:
  NativeTun(fsutil::UniqueFd fd, fsutil::UniqueFd wake, std::string name, std::optional<offload::CoalesceOptions> offloads)
      : fd_(std::move(fd)), wake_(std::move(wake)), name_(std::move(name)), offloads_(offloads) {
    if (offloads_) frame_.resize(kFrameSize);
    events_.TryPush(TunEvent::kUp);
  }
  ~NativeTun() override { Close(); }

  int File() override { return closed_ ? -1 : fd_.get(); }

  Result<size_t> Read(std::span<const std::span<uint8_t>> buffers, std::span<size_t> sizes,
                      size_t offset) override {
    std::shared_lock lock(io_mu_);
    if (closed_) return Fail(ClosedError());
    const size_t limit = std::min(buffers.size(), kTunBatchSize);
    for (;;) {
      auto count = offloads_ ? ReadFrames(buffers.first(limit), sizes, offset) : ReadPackets(buffers.first(limit), sizes, offset);
      if (!count || *count > 0) return count;
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return Fail(Wrap(ErrnoError(errno), "failed to poll TUN device"));
      if (closed_ || (fds[1].revents & POLLIN)) return Fail(ClosedError());
    }
  }

  Result<size_t> Write(std::span<const std::span<uint8_t>> buffers, size_t offset) override {
    std::shared_lock lock(io_mu_);
    if (closed_) return Fail(ClosedError());
    if (offloads_) return WriteFrames(buffers, offset);
    size_t done = 0;
    for (std::span<uint8_t> buffer : buffers) {
      if (buffer.size() > offset) {
        const iovec packet{buffer.data() + offset, buffer.size() - offset};
        if (auto status = WriteOne({&packet, 1}); !status) return Fail(status.error());
      }
      ++done;
    }
    return done;
  }

  Result<int> MTU() override {
    fsutil::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) return Fail(Wrap(ErrnoError(errno), "failed to get MTU"));
    ifreq request{};
    std::strncpy(request.ifr_name, name_.c_str(), IFNAMSIZ - 1);
    if (::ioctl(sock.get(), SIOCGIFMTU, &request) < 0) return Fail(Wrap(ErrnoError(errno), "failed to get MTU"));
    return request.ifr_mtu;
  }

  Result<std::string> Name() override { return name_; }
  TunEvents& Events() override { return events_; }

  Status Close() override {
    if (closed_.exchange(true)) return {};
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
    std::unique_lock lock(io_mu_);
    fd_.Reset();
    events_.Close();
    return {};
  }

  size_t BatchSize() const override { return kTunBatchSize; }

 private:
  // Reads whole packets until the batch is full or none is waiting; 0 when
  // none was.
  Result<size_t> ReadPackets(std::span<const std::span<uint8_t>> buffers, std::span<size_t> sizes, size_t offset) {
    size_t count = 0;
    while (count < buffers.size()) {
      std::span<uint8_t> buffer = buffers[count];
      if (buffer.size() <= offset) break;
      const ssize_t n = ::read(fd_.get(), buffer.data() + offset, buffer.size() - offset);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || count > 0) break;
        return Fail(Wrap(ErrnoError(errno), "failed to read TUN device"));
      }
      sizes[count++] = static_cast<size_t>(n);
    }
    return count;
  }

  // As ReadPackets, for frames: first the rest of the last frame, then new
  // frames. Only one thread reads at a time, so pending_ needs no lock.
  Result<size_t> ReadFrames(std::span<const std::span<uint8_t>> buffers, std::span<size_t> sizes, size_t offset) {
    size_t count = 0;
    while (count < buffers.size()) {
      if (pending_ && next_ < pending_->Count()) {
        std::span<uint8_t> buffer = buffers[count];
        const size_t length = pending_->Length(next_);
        // A packet larger than the caller's buffers is dropped, as a packet
        // above the MTU would be.
        if (buffer.size() < offset + length) {
          ++next_;
          continue;
        }
        sizes[count++] = pending_->Write(next_++, buffer.subspan(offset));
        continue;
      }
      pending_.reset();
      const ssize_t n = ::read(fd_.get(), frame_.data(), frame_.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || count > 0) break;
        return Fail(Wrap(ErrnoError(errno), "failed to read TUN device"));
      }
      // The kernel makes the frames; one it got wrong is dropped.
      auto segments = offload::Segments::Parse(std::span<const uint8_t>(frame_.data(), static_cast<size_t>(n)));
      if (!segments) continue;
      pending_ = std::move(*segments);
      next_ = 0;
    }
    return count;
  }

  Result<size_t> WriteFrames(std::span<const std::span<uint8_t>> buffers, size_t offset) {
    std::vector<std::span<const uint8_t>> packets;
    packets.reserve(buffers.size());
    for (std::span<uint8_t> buffer : buffers) packets.push_back(buffer.size() > offset ? buffer.subspan(offset) : std::span<uint8_t>{});
    std::vector<iovec> parts;
    // iovec takes non-const bases; writev only reads them.
    auto part = [](std::span<const uint8_t> bytes) { return iovec{const_cast<uint8_t*>(bytes.data()), bytes.size()}; };
    for (const offload::WriteFrame& frame : offload::Coalesce(packets, *offloads_)) {
      std::span<const uint8_t> head = packets[frame.packets.front()];
      if (head.empty()) continue;
      uint8_t hdr[offload::kVirtioNetHdrSize];
      frame.hdr.Encode(hdr);
      parts.assign({{hdr, sizeof hdr}});
      if (frame.packets.size() == 1) {
        parts.push_back(part(head));
      } else {
        parts.push_back(part(std::span(frame.headers).first(frame.hdr.hdr_len)));
        for (size_t index : frame.packets) parts.push_back(part(packets[index].subspan(frame.hdr.hdr_len)));
      }
      if (auto status = WriteOne(parts); !status) return Fail(status.error());
    }
    return buffers.size();
  }

  Status WriteOne(std::span<const iovec> parts) {
    ssize_t n;
    do {
      n = ::writev(fd_.get(), parts.data(), static_cast<int>(parts.size()));
    } while (n < 0 && errno == EINTR);
    // A full transmit queue drops the packet, as the kernel would for a
    // device that cannot keep up; anything else is a real failure.
    if (n < 0 && errno != EAGAIN && errno != ENOBUFS) return Fail(Wrap(ErrnoError(errno), "failed to write TUN device"));
    return {};
  }

  std::shared_mutex io_mu_;  // shared by Read/Write while they use fd_; exclusive to close it; leaf lock
  fsutil::UniqueFd fd_;
  fsutil::UniqueFd wake_;
  const std::string name_;
  const std::optional<offload::CoalesceOptions> offloads_;  // set when frames carry a virtio-net header
  std::vector<uint8_t> frame_;                              // the frame being split; reader only
  std::optional<offload::Segments> pending_;                // its packets, next_ the first not yet read
  size_t next_ = 0;
  std::atomic<bool> closed_{false};
  TunEvents events_;
};

Result<std::unique_ptr<TunDevice>> MakeNativeTun(fsutil::UniqueFd fd, std::string name,
                                                 std::optional<offload::CoalesceOptions> offloads) {
  fsutil::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return Fail(Wrap(ErrnoError(errno), "failed to create eventfd"));
  return std::unique_ptr<TunDevice>(
      std::make_unique<NativeTun>(std::move(fd), std::move(wake), std::move(name), offloads));
}

// Asks for TCP segmentation offloads with checksum offload, and UDP ones when
// the kernel has them (Linux 6.2); nullopt when it grants no TCP offload.
std::optional<offload::CoalesceOptions> EnableOffloads(int fd) {
  const unsigned tcp = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
  if (::ioctl(fd, TUNSETOFFLOAD, tcp | kTunFUso4 | kTunFUso6) == 0 || ::ioctl(fd, TUNSETOFFLOAD, tcp) == 0) {
    return offload::CoalesceOptions{true};
  }
  return std::nullopt;
}

}  // namespace

Result<std::unique_ptr<TunDevice>> CreateTUN(const std::string& name, int mtu, TunOffloads offloads) {
  if (name.size() >= IFNAMSIZ) return Failf("failed to create TUN interface: name too long");
  fsutil::UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return Fail(Wrap(ErrnoError(errno), "failed to open /dev/net/tun"));
  const bool vnet = offloads == TunOffloads::kAuto;
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI | (vnet ? IFF_VNET_HDR : 0);
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd.get(), TUNSETIFF, &request) < 0) {
    return Fail(Wrap(ErrnoError(errno), "failed to create TUN interface"));
  }
  std::optional<offload::CoalesceOptions> granted;
  if (vnet && !(granted = EnableOffloads(fd.get()))) {
    // Without offloads the header only costs: start again on the plain path.
    fd.Reset();
    return CreateTUN(name, mtu, TunOffloads::kOff);
  }
  std::string actual(request.ifr_name, strnlen(request.ifr_name, IFNAMSIZ));
  if (mtu > 0) {
    if (auto status = SetInterfaceMtu(actual, mtu); !status) return Fail(status.error());
  }
  return MakeNativeTun(std::move(fd), std::move(actual), granted);
}

Result<std::unique_ptr<TunDevice>> CreateTUNFromFD(int fd, int mtu) {
  fsutil::UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return Fail(Wrap(ErrnoError(errno), "failed to duplicate TUN descriptor"));
  const int flags = ::fcntl(copy.get(), F_GETFL);
  if (flags < 0 || ::fcntl(copy.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return Fail(Wrap(ErrnoError(errno), "failed to set TUN descriptor non-blocking"));
  }
  ifreq request{};
  if (::ioctl(copy.get(), TUNGETIFF, &request) < 0) {
    return Fail(Wrap(ErrnoError(errno), "failed to read TUN interface name"));
  }
  std::string name(request.ifr_name, strnlen(request.ifr_name, IFNAMSIZ));
  if (mtu > 0) {
    if (auto status = SetInterfaceMtu(name, mtu); !status) return Fail(status.error());
  }
  // A descriptor opened with virtio-net headers has them on every frame,
  // whatever offloads the kernel grants.
  std::optional<offload::CoalesceOptions> offloads;
  if (request.ifr_flags & IFF_VNET_HDR) offloads = EnableOffloads(copy.get()).value_or(offload::CoalesceOptions{});
  return MakeNativeTun(std::move(copy), std::move(name), offloads);
}

}  // namespace korvel::wireguard
