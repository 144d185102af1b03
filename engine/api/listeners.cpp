/*
 * Opens the two kinds of listening socket for the local API and returns each as an owned
 * descriptor. The Unix path goes folder, address, lock, probe for a live listener, removal of a
 * leftover, bind, listen and mode, and the lock covers all from the probe on. The TCP path parses
 * the text and turns away a non-loopback address before a socket exists. Failures come back as
 * errors with context, and the descriptors opened so far close themselves.
 */
#include "engine/api/listeners.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "engine/internal/logger/logger.h"
#include "engine/internal/util/host_port.h"
#include "lib/fsutil/atomic_file.h"
#include "lib/fsutil/file_lock.h"

namespace korvel::engine::api {
namespace {

namespace logger = internal::logger;
namespace util = internal::util;

constexpr int kBacklog = 128;

Result<sockaddr_un> UnixAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The test is >= so that a zero byte is left after the path: where sun_path has 108 bytes, 107
  // is the longest path that fits.
  if (path.size() >= sizeof address.sun_path) return Failf("socket path too long: {}", path);
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// Only a connect that succeeds counts as a listener. The probe closes on return, so a live engine
// sees a connection that ends without a request.
bool SomeoneListens(const sockaddr_un& address) {
  fsutil::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe) return false;
  return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// "/var/run/korvel.sock" gives "/var/run", "/korvel.sock" gives "/" and a bare "korvel.sock" gives
// ".", so the result is never empty.
std::string Directory(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool IsLoopback(const util::SocketAddress& address) {
  if (address.family() == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_addr.s_addr) >> 24) == 127;
  }
  // Whatever is not AF_INET is read as IPv6 here, where only ::1 passes.
  return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_addr);
}

}  // namespace

std::string SocketLockPath(const std::string& path) { return path + ".lock"; }

Result<fsutil::UniqueFd> LockSocketPath(const std::string& path, std::chrono::milliseconds timeout) {
  const std::string lock_path = SocketLockPath(path);
  // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps it from waiting on a
  // special file, which the next check then turns away.
  fsutil::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!lock) return Fail(Wrapf(ErrnoError(errno), "failed to open {}", lock_path));
  struct stat info{};
  // fstat looks at the file actually opened, so the answer holds even if the path is changed
  // meanwhile.
  if (::fstat(lock.get(), &info) != 0 || !S_ISREG(info.st_mode)) return Failf("{} is not a regular file", lock_path);
  if (Status locked = fsutil::LockExclusive(lock.get(), timeout); !locked) {
    return Fail(Wrapf(locked.error(), "failed to lock {}", lock_path));
  }
  return lock;
}

Result<fsutil::UniqueFd> CreateSocketListener(const std::string& path, std::chrono::milliseconds lock_timeout) {
  // The folder has to exist before the lock is taken, because the lock file is created in it.
  if (Status made = fsutil::MakeDirs(Directory(path), 0755); !made) {
    return Fail(Wrap(made.error(), "failed to create socket directory"));
  }
  Result<sockaddr_un> address = UnixAddress(path);
  if (!address) return Fail(Wrap(address.error(), "failed to listen on Unix socket"));

  // Two engines starting at once: without the lock, one could find the
  // other's socket bound but not yet listening, take it for a leftover and
  // remove it, and the other would listen where no command can reach it.
  auto held = LockSocketPath(path, lock_timeout);
  // The lock descriptor lives until this function returns, on success and on failure alike. The
  // lock file itself stays on disk.
  if (!held) return Fail(Wrap(held.error(), "failed to listen on Unix socket"));

  struct stat info{};
  // lstat looks at the path itself, so a symbolic link is found here even when its target is gone.
  if (::lstat(path.c_str(), &info) == 0) {
    if (SomeoneListens(*address)) return Failf("active korvel-client daemon is already listening on {}", path);
    // A leftover of an engine that died; a failed removal shows up in bind.
    ::unlink(path.c_str());
  }

  fsutil::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return Fail(Wrap(ErrnoError(errno), "failed to listen on Unix socket"));
  // bind creates the socket file and listen makes it answer. Both happen under the lock, so the
  // next engine to get the lock finds a socket its probe can connect to.
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::listen(listener.get(), kBacklog) != 0) {
    return Fail(Wrap(ErrnoError(errno), fmt::format("failed to listen on Unix socket: listen unix {}", path)));
  }
  // The umask trims the mode bind gives the file, so 0666 has to be set explicitly.
  if (::chmod(path.c_str(), 0666) != 0) {
    // Closing the listener may change errno, so the chmod error is kept first.
    int saved = errno;
    listener.Reset();
    return Fail(Wrap(ErrnoError(saved), "failed to set socket permissions"));
  }
  logger::Debug("Created Unix socket at {}", path);
  return listener;
}

Result<fsutil::UniqueFd> CreateLoopbackTCPListener(const std::string& text) {
  std::optional<util::HostPort> parts = util::SplitHostPort(text);
  if (!parts) return Failf("invalid address \"{}\"", text);
  std::optional<uint16_t> port = util::ParsePort(parts->port);
  if (!port) return Failf("invalid port in \"{}\"", text);
  std::optional<util::SocketAddress> address =
      util::ToSocketAddress(parts->host == "localhost" ? "127.0.0.1" : parts->host, *port);
  if (!address || !IsLoopback(*address)) {
    return Failf("refusing \"{}\": the local API listens only on loopback addresses", text);
  }

  fsutil::UniqueFd listener(::socket(address->family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return Fail(ErrnoError(errno));
  // SO_REUSEADDR lets a restarted engine bind its port while connections of the previous run are
  // still in TIME_WAIT.
  int on = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(listener.get(), address->get(), address->length) != 0 ||
      ::listen(listener.get(), kBacklog) != 0) {
    return Fail(Wrap(ErrnoError(errno), fmt::format("listen tcp {}", text)));
  }
  return listener;
}

}  // namespace korvel::engine::api
