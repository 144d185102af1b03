#include "lib/wireguard/tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <shared_mutex>

#include "lib/fsutil/unique_fd.h"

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

constexpr size_t kTunBatchSize = 32;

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
class NativeTun : public TunDevice {
 public:
  NativeTun(fsutil::UniqueFd fd, fsutil::UniqueFd wake, std::string name)
      : fd_(std::move(fd)), wake_(std::move(wake)), name_(std::move(name)) {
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
      size_t count = 0;
      while (count < limit) {
        std::span<uint8_t> buffer = buffers[count];
        if (buffer.size() <= offset) break;
        const ssize_t n = ::read(fd_.get(), buffer.data() + offset, buffer.size() - offset);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN) break;
          if (count > 0) break;
          return Fail(Wrap(ErrnoError(errno), "failed to read TUN device"));
        }
        sizes[count++] = static_cast<size_t>(n);
      }
      if (count > 0) return count;
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return Fail(Wrap(ErrnoError(errno), "failed to poll TUN device"));
      if (closed_ || (fds[1].revents & POLLIN)) return Fail(ClosedError());
    }
  }

  Result<size_t> Write(std::span<const std::span<uint8_t>> buffers, size_t offset) override {
    std::shared_lock lock(io_mu_);
    if (closed_) return Fail(ClosedError());
    size_t done = 0;
    for (std::span<uint8_t> buffer : buffers) {
      if (buffer.size() <= offset) {
        ++done;
        continue;
      }
      ssize_t n;
      do {
        n = ::write(fd_.get(), buffer.data() + offset, buffer.size() - offset);
      } while (n < 0 && errno == EINTR);
      // A full transmit queue drops the packet, as the kernel would for a
      // device that cannot keep up; anything else is a real failure.
      if (n < 0 && errno != EAGAIN && errno != ENOBUFS) {
        return Fail(Wrap(ErrnoError(errno), "failed to write TUN device"));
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
  std::shared_mutex io_mu_;  // shared by Read/Write while they use fd_; exclusive to close it; leaf lock
  fsutil::UniqueFd fd_;
  fsutil::UniqueFd wake_;
  const std::string name_;
  std::atomic<bool> closed_{false};
  TunEvents events_;
};

Result<std::unique_ptr<TunDevice>> MakeNativeTun(fsutil::UniqueFd fd, std::string name) {
  fsutil::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return Fail(Wrap(ErrnoError(errno), "failed to create eventfd"));
  return std::unique_ptr<TunDevice>(std::make_unique<NativeTun>(std::move(fd), std::move(wake), std::move(name)));
}

}  // namespace

Result<std::unique_ptr<TunDevice>> CreateTUN(const std::string& name, int mtu) {
  fsutil::UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return Fail(Wrap(ErrnoError(errno), "failed to open /dev/net/tun"));
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (name.size() >= IFNAMSIZ) return Failf("failed to create TUN interface: name too long");
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd.get(), TUNSETIFF, &request) < 0) {
    return Fail(Wrap(ErrnoError(errno), "failed to create TUN interface"));
  }
  std::string actual(request.ifr_name, strnlen(request.ifr_name, IFNAMSIZ));
  if (mtu > 0) {
    if (auto status = SetInterfaceMtu(actual, mtu); !status) return Fail(status.error());
  }
  return MakeNativeTun(std::move(fd), std::move(actual));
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
  return MakeNativeTun(std::move(copy), std::move(name));
}

}  // namespace korvel::wireguard
