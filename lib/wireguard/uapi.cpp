/*
 * Creates the unix socket that serves an interface's UAPI and accepts connections on it until it
 * is closed. UapiOpen prepares the folder and returns a listening socket, which Listen can wrap
 * together with an eventfd. Accept waits on both descriptors, so Close can end a wait from another
 * thread by setting closed_ and then writing to the eventfd. Close also removes the socket file.
 */
#include "lib/wireguard/uapi.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvel::wireguard {
namespace {

Result<sockaddr_un> SocketAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its terminating zero, so a path exactly as long as sun_path is refused
  // too.
  if (path.size() >= sizeof address.sun_path) return Failf("socket path too long");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// True when a process accepts connections on path.
bool SomeoneListens(const sockaddr_un& address) {
  fsutil::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // A socket file left behind by a process that has ended refuses the connection and counts as not
  // in use.
  return probe && ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

Result<fsutil::UniqueFd> UapiOpen(std::string_view name, const std::string& folder) {
  // A slash would let the name lead to a path outside the folder.
  if (name.empty() || name.find('/') != std::string_view::npos) {
    return Failf("failed to listen on UAPI socket: invalid interface name");
  }
  if (::mkdir(folder.c_str(), 0700) < 0 && errno != EEXIST) {
    return Fail(Wrap(ErrnoError(errno), "failed to create UAPI folder"));
  }
  struct stat info;
  // mkdir also reports EEXIST for a plain file or a link. lstat does not follow links, so a link
  // to a directory is refused as well.
  if (::lstat(folder.c_str(), &info) < 0) return Fail(Wrap(ErrnoError(errno), "failed to create UAPI folder"));
  if (!S_ISDIR(info.st_mode)) return Failf("failed to create UAPI folder: not a directory");

  const std::string path = folder + "/" + std::string(name) + ".sock";
  auto address = SocketAddress(path);
  if (!address) return Fail(Wrap(address.error(), "failed to listen on UAPI socket"));
  // Must come before the unlink, which would otherwise take the file from a running listener. The
  // unlink itself is needed because bind fails on an existing file.
  if (SomeoneListens(*address)) return Fail(Wrap(ErrnoError(EADDRINUSE), "failed to listen on UAPI socket"));
  ::unlink(path.c_str());

  fsutil::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return Fail(Wrap(ErrnoError(errno), "failed to listen on UAPI socket"));
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) < 0) {
    return Fail(Wrap(ErrnoError(errno), "failed to listen on UAPI socket"));
  }
  // The socket hands out the private key: owner only, before anyone may connect.
  if (::chmod(path.c_str(), 0600) < 0 || ::listen(socket.get(), SOMAXCONN) < 0) {
    // unlink may overwrite errno.
    const int saved = errno;
    ::unlink(path.c_str());
    return Fail(Wrap(ErrnoError(saved), "failed to listen on UAPI socket"));
  }
  return socket;
}

UapiListener::UapiListener(Tag, fsutil::UniqueFd socket, fsutil::UniqueFd wake, std::string path)
    : socket_(std::move(socket)), wake_(std::move(wake)), path_(std::move(path)) {}

Result<std::unique_ptr<UapiListener>> UapiListener::Listen(fsutil::UniqueFd socket) {
  sockaddr_un address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) < 0 ||
      address.sun_family != AF_UNIX) {
    return Failf("failed to listen on UAPI socket: not a unix socket");
  }
  // Accept relies on a non-blocking socket: a client can vanish between poll and accept4, which
  // would then block without watching the eventfd.
  const int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return Fail(Wrap(ErrnoError(errno), "failed to listen on UAPI socket"));
  }
  fsutil::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return Fail(Wrap(ErrnoError(errno), "failed to listen on UAPI socket"));
  // sun_path may lack a terminating zero, hence strnlen. An unnamed socket gives an empty path,
  // and Close then unlinks nothing.
  std::string path(address.sun_path, strnlen(address.sun_path, sizeof address.sun_path));
  return std::make_unique<UapiListener>(Tag(), std::move(socket), std::move(wake), std::move(path));
}

// Close leaves the descriptors open, so an Accept in another thread must have returned before
// destruction.
UapiListener::~UapiListener() { Close(); }

Result<fsutil::UniqueFd> UapiListener::Accept() {
  for (;;) {
    if (closed_) return Fail(MakeError("listener closed", ErrorCode::kClosed));
    fsutil::UniqueFd connection(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection) {
      // Connections are served blocking; the listener itself polls.
      const int flags = ::fcntl(connection.get(), F_GETFL);
      if (flags >= 0) ::fcntl(connection.get(), F_SETFL, flags & ~O_NONBLOCK);
      return connection;
    }
    // These errors mean nothing is waiting, a signal came, or the client gave up; the loop goes
    // on. Others end the call, and after Close they are reported as closed.
    if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
      if (closed_) return Fail(MakeError("listener closed", ErrorCode::kClosed));
      return Fail(Wrap(ErrnoError(errno), "failed to accept UAPI connection"));
    }
    pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    ::poll(fds, 2, -1);
  }
}

void UapiListener::Close() {
  // Only the first call does the work. The flag is set before the wakeup so that a woken Accept
  // finds it; Accept never reads the eventfd, so it stays readable for other waiters.
  if (closed_.exchange(true)) return;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
  ::shutdown(socket_.get(), SHUT_RDWR);
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace korvel::wireguard
