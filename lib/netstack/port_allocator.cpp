/*
 * Obtains a UDP port from the kernel by binding a socket to the address with port 0 and reading
 * back what was chosen. The port stays taken while that socket is open, so on success the socket
 * moves into the returned PortReservation. Failures of the socket, free-bind, bind and read-back
 * calls are returned with errno wrapped in a description.
 */
#include "lib/netstack/port_allocator.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace korvel::netstack {

Result<PortReservation> ReservePort(const Address& address) {
  int family = address.Is6() ? AF_INET6 : AF_INET;
  fsutil::UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Fail(Wrap(ErrnoError(errno), "failed to open port placeholder socket"));
  int one = 1;
  int level = address.Is6() ? IPPROTO_IPV6 : IPPROTO_IP;
  int option = address.Is6() ? IPV6_FREEBIND : IP_FREEBIND;
  // Has to come before bind, which would otherwise refuse an address that no interface carries
  // yet.
  if (::setsockopt(fd.get(), level, option, &one, sizeof(one)) != 0) {
    return Fail(Wrap(ErrnoError(errno), "failed to set free bind on port placeholder socket"));
  }
  // Nothing is ever read from it; the smallest buffer bounds what strays can queue.
  int small = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));

  // Zeroed so that the port stays 0 in both branches, which asks bind for a free one.
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (address.Is6()) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
    sa->sin6_family = AF_INET6;
    std::copy(address.Bytes().begin(), address.Bytes().end(), sa->sin6_addr.s6_addr);
    length = sizeof(sockaddr_in6);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
    sa->sin_family = AF_INET;
    std::memcpy(&sa->sin_addr, address.Bytes().data(), 4);
    length = sizeof(sockaddr_in);
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    return Fail(Wrapf(ErrnoError(errno), "failed to reserve a port on {}", address.ToString()));
  }
  // Overwrites storage with the bound address, now including the assigned port in network byte
  // order.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return Fail(Wrap(ErrnoError(errno), "failed to read reserved port"));
  }
  uint16_t port = address.Is6() ? ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port)
                                : ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  return PortReservation(std::move(fd), port);
}

}  // namespace korvel::netstack
