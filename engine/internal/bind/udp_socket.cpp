/*
 * Binds a UDP socket to the wildcard address and reads back the port a socket ended up on. The
 * opener prefers one IPv6 socket that also carries IPv4, and uses plain IPv4 when that is not
 * wanted or the kernel lacks the family.
 */
#include "engine/internal/bind/udp_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace korvel::engine::internal::bind {

Result<fsutil::UniqueFd> OpenUDPSocket(uint16_t port, bool dual_stack) {
  constexpr int kType = SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC;
  fsutil::UniqueFd fd;
  if (dual_stack) {
    fd.Reset(::socket(AF_INET6, kType, 0));
    // EAFNOSUPPORT leaves fd empty, which leads past the next block to the IPv4 part; another
    // errno, such as EMFILE, ends the call here.
    if (!fd && errno != EAFNOSUPPORT) return Fail(Wrap(ErrnoError(errno), "socket"));
  }
  if (fd) {
    int off = 0;
    // Has to come before bind, because Linux refuses to change this option on a bound socket.
    if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) != 0) {
      return Fail(Wrap(ErrnoError(errno), "setsockopt IPV6_V6ONLY"));
    }
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      return Fail(Wrapf(ErrnoError(errno), "listen udp [::]:{}", port));
    }
    return fd;
  }
  fd.Reset(::socket(AF_INET, kType, 0));
  if (!fd) return Fail(Wrap(ErrnoError(errno), "socket"));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return Fail(Wrapf(ErrnoError(errno), "listen udp 0.0.0.0:{}", port));
  }
  return fd;
}

Result<uint16_t> LocalPort(int fd) {
  sockaddr_storage address{};
  // In and out: getsockname reads the capacity of the buffer from it and writes back the size of
  // the address.
  socklen_t length = sizeof(address);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return Fail(Wrap(ErrnoError(errno), "failed to read local address"));
  }
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  return Failf("socket is not an IP socket");
}

}  // namespace korvel::engine::internal::bind
