/*
 * Asks the kernel, over a socket opened for one lookup, which route it would use for an address.
 * LookupRoute fills in the header and route part of a request, and PutDestination then appends the
 * address and sets the final length. After one send and one receive, the reply is walked until a
 * message settles the outcome. ParseRoute turns a unicast or local route into the result, while an
 * unreachable destination or another route type gives nullopt.
 */
#include "engine/internal/network/route_lookup.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "lib/fsutil/unique_fd.h"

namespace korvel::engine::internal::network {
namespace {

// The kernel answers at once; the time-out only guards a stuck socket.
constexpr timeval kReceiveTimeout{5, 0};

struct Request {
  nlmsghdr header;
  rtmsg route;
  // Sized for the larger case, an IPv6 address: 4 bytes of attribute header plus 16 of address.
  std::array<char, RTA_SPACE(16)> attributes;
};

// The request's one attribute: the destination address.
void PutDestination(Request& request, const netstack::Address& destination) {
  auto* attribute = reinterpret_cast<rtattr*>(request.attributes.data());
  attribute->rta_type = RTA_DST;
  attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(destination.Bytes().size()));
  std::memcpy(RTA_DATA(attribute), destination.Bytes().data(), destination.Bytes().size());
  // Counts just the bytes in use: 16 + 12 + 8 = 36 for IPv4, 16 + 12 + 20 = 48 for IPv6. The send
  // takes its size from here, so the unused tail of the attribute buffer stays out of the message.
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg)) + RTA_ALIGN(attribute->rta_len);
}

KernelRoute ParseRoute(const nlmsghdr* header, const netstack::Address& destination) {
  const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
  KernelRoute out;
  netstack::Address dst = destination.Is4() ? netstack::Address::V4({}) : netstack::Address::V6({});
  // Signed, because RTA_NEXT subtracts the aligned attribute size and can take it below zero,
  // which RTA_OK must see as the end.
  int length = static_cast<int>(RTM_PAYLOAD(header));
  for (const rtattr* attribute = RTM_RTA(route); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
    const auto* data = static_cast<const uint8_t*>(RTA_DATA(attribute));
    const size_t size = RTA_PAYLOAD(attribute);
    if (attribute->rta_type == RTA_OIF && size >= sizeof(int)) {
      std::memcpy(&out.link_index, data, sizeof(int));
    } else if (attribute->rta_type == RTA_DST && size == destination.Bytes().size()) {
      dst = netstack::Address::FromBytes({data, size});
    }
  }
  out.destination = netstack::Prefix(dst, route->rtm_dst_len).Masked();
  return out;
}

}  // namespace

Result<std::optional<KernelRoute>> LookupRoute(const netstack::Address& destination) {
  if (!destination.IsValid()) return Failf("invalid destination address");
  fsutil::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return Fail(ErrnoError(errno));
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &kReceiveTimeout, sizeof(kReceiveTimeout)) != 0) {
    return Fail(ErrnoError(errno));
  }
  Request request{};
  request.header.nlmsg_type = RTM_GETROUTE;
  // Asks for neither a dump nor an acknowledgement, so one receive is enough for the answer.
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.route.rtm_family = destination.Is4() ? AF_INET : AF_INET6;
  request.route.rtm_dst_len = static_cast<unsigned char>(destination.BitLen());
  // The matched route itself, not the cached next hop: its prefix and link.
  request.route.rtm_flags = RTM_F_FIB_MATCH;
  PutDestination(request, destination);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) < 0) {
    return Fail(Wrap(ErrnoError(errno), "failed to ask for the route"));
  }
  alignas(nlmsghdr) std::array<char, 8192> reply{};
  const ssize_t got = ::recv(fd.get(), reply.data(), reply.size(), 0);
  // A time-out ends up here too, since recv then fails with EAGAIN.
  if (got < 0) return Fail(Wrap(ErrnoError(errno), "failed to read the route"));
  auto length = static_cast<unsigned int>(got);
  for (const auto* header = reinterpret_cast<const nlmsghdr*>(reply.data()); NLMSG_OK(header, length);
       header = NLMSG_NEXT(header, length)) {
    if (header->nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
      // Zero marks an acknowledgement, which carries no route.
      if (error->error == 0) continue;
      // No route at all: nothing leaves, so nothing can loop.
      if (error->error == -ENETUNREACH || error->error == -EHOSTUNREACH) return std::optional<KernelRoute>();
      // Netlink reports errno values negated, so -EPERM becomes EPERM again.
      return Fail(Wrap(ErrnoError(-error->error), "failed to look up the route"));
    }
    if (header->nlmsg_type != RTM_NEWROUTE) continue;
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
    // A blackhole, unreachable or prohibit route sends nothing anywhere.
    if (route->rtm_type != RTN_UNICAST && route->rtm_type != RTN_LOCAL) return std::optional<KernelRoute>();
    return std::optional<KernelRoute>(ParseRoute(header, destination));
  }
  // Reached when the reply held neither a route nor an error, for instance after an empty read. It
  // is an error rather than nullopt because nothing says the destination is unreachable.
  return Failf("the kernel gave no route");
}

}  // namespace korvel::engine::internal::network
