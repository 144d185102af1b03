#include "engine/api/listeners.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/internal/logger/logger.h"
#include "lib/fsutil/atomic_file.h"

namespace korvel::engine::api {
namespace {

namespace logger = internal::logger;

constexpr int kBacklog = 128;

Result<sockaddr_un> UnixAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return Failf("socket path too long: {}", path);
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

bool SomeoneListens(const sockaddr_un& address) {
  fsutil::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe) return false;
  return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

std::string Directory(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Result<fsutil::UniqueFd> CreateSocketListener(const std::string& path) {
  if (Status made = fsutil::MakeDirs(Directory(path), 0755); !made) {
    return Fail(Wrap(made.error(), "failed to create socket directory"));
  }
  Result<sockaddr_un> address = UnixAddress(path);
  if (!address) return Fail(Wrap(address.error(), "failed to listen on Unix socket"));

  struct stat info{};
  if (::lstat(path.c_str(), &info) == 0) {
    if (SomeoneListens(*address)) return Failf("active korvel-client daemon is already listening on {}", path);
    // A leftover of an engine that died; a failed removal shows up in bind.
    ::unlink(path.c_str());
  }

  fsutil::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return Fail(Wrap(ErrnoError(errno), "failed to listen on Unix socket"));
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::listen(listener.get(), kBacklog) != 0) {
    return Fail(Wrap(ErrnoError(errno), fmt::format("failed to listen on Unix socket: listen unix {}", path)));
  }
  if (::chmod(path.c_str(), 0666) != 0) {
    int saved = errno;
    listener.Reset();
    return Fail(Wrap(ErrnoError(saved), "failed to set socket permissions"));
  }
  logger::Debug("Created Unix socket at {}", path);
  return listener;
}

Result<fsutil::UniqueFd> CreateLoopbackTCPListener(const std::string& text) {
  std::string host;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return Failf("invalid address \"{}\"", text);
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || text.find(':') != colon) return Failf("invalid address \"{}\"", text);
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  char* end = nullptr;
  long number = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || number < 0 || number > 65535) return Failf("invalid port in \"{}\"", text);

  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (host == "localhost") host = "127.0.0.1";
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127) {
      return Failf("refusing \"{}\": the local API listens only on loopback addresses", text);
    }
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(number));
    length = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) {
      return Failf("refusing \"{}\": the local API listens only on loopback addresses", text);
    }
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(number));
    length = sizeof(sockaddr_in6);
  } else {
    return Failf("refusing \"{}\": the local API listens only on loopback addresses", text);
  }

  fsutil::UniqueFd listener(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return Fail(ErrnoError(errno));
  int on = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0 ||
      ::listen(listener.get(), kBacklog) != 0) {
    return Fail(Wrap(ErrnoError(errno), fmt::format("listen tcp {}", text)));
  }
  return listener;
}

}  // namespace korvel::engine::api
