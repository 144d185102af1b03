#include "engine/internal/network/netlink.h"

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <netlink/addr.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>
#include <netlink/socket.h>

#include <cerrno>
#include <memory>

#include "lib/fsutil/unique_fd.h"

namespace korvel::engine::internal::network::netlink {
namespace {

// The kernel answers these requests at once; the time-out only guards a stuck socket.
constexpr timeval kReceiveTimeout{5, 0};

struct SocketFree {
  void operator()(nl_sock* s) const { nl_socket_free(s); }
};
struct MsgFree {
  void operator()(nl_msg* m) const { nlmsg_free(m); }
};
struct CbFree {
  void operator()(nl_cb* c) const { nl_cb_put(c); }
};
struct AddrFree {
  void operator()(nl_addr* a) const { nl_addr_put(a); }
};
struct RtAddrFree {
  void operator()(rtnl_addr* a) const { rtnl_addr_put(a); }
};
struct LinkFree {
  void operator()(rtnl_link* l) const { rtnl_link_put(l); }
};
struct RouteFree {
  void operator()(rtnl_route* r) const { rtnl_route_put(r); }
};
using SocketPtr = std::unique_ptr<nl_sock, SocketFree>;
using MsgPtr = std::unique_ptr<nl_msg, MsgFree>;
using CbPtr = std::unique_ptr<nl_cb, CbFree>;
using AddrPtr = std::unique_ptr<nl_addr, AddrFree>;

// libnl reports its own codes; when it gives no kernel errno the failure is named
// by what libnl was doing.
Error LibnlError(int code, const char* doing) {
  if (code == -NLE_AGAIN) return ErrnoError(ETIMEDOUT);
  if (code == -NLE_NOMEM) return ErrnoError(ENOMEM);
  return Errorf("netlink {} failed (libnl code {})", doing, -code);
}

Result<SocketPtr> Open() {
  // Our own socket, so it is close-on-exec from its first instant.
  fsutil::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return Fail(ErrnoError(errno));
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &kReceiveTimeout, sizeof(kReceiveTimeout)) != 0) {
    return Fail(ErrnoError(errno));
  }
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    return Fail(ErrnoError(errno));
  }
  SocketPtr sock(nl_socket_alloc());
  if (!sock) return Fail(ErrnoError(ENOMEM));
  if (int err = nl_socket_set_fd(sock.get(), NETLINK_ROUTE, fd.get()); err < 0) {
    return Fail(LibnlError(err, "socket set-up"));
  }
  fd.Release();  // the libnl socket closes it
  return sock;
}

struct Exchange {
  int kernel_errno = 0;
  bool done = false;
  int link_index = -1;
};

int OnError(sockaddr_nl*, nlmsgerr* error, void* arg) {
  auto* state = static_cast<Exchange*>(arg);
  state->kernel_errno = -error->error;
  state->done = true;
  return NL_STOP;
}

int OnAck(nl_msg*, void* arg) {
  static_cast<Exchange*>(arg)->done = true;
  return NL_STOP;
}

int OnValid(nl_msg* msg, void* arg) {
  nlmsghdr* header = nlmsg_hdr(msg);
  if (header->nlmsg_type == RTM_NEWLINK) {
    auto* info = static_cast<ifinfomsg*>(nlmsg_data(header));
    static_cast<Exchange*>(arg)->link_index = info->ifi_index;
  }
  return NL_OK;
}

// Sends one request and reads until its acknowledgement or error; a kernel error
// comes back as its errno.
Result<Exchange> Transact(nl_msg* raw_request) {
  MsgPtr request(raw_request);
  auto sock = Open();
  if (!sock) return Fail(sock.error());
  if (int err = nl_send_auto(sock->get(), request.get()); err < 0) {
    return Fail(LibnlError(err, "send"));
  }
  CbPtr socket_cb(nl_socket_get_cb(sock->get()));  // a reference of its own
  CbPtr cb(nl_cb_clone(socket_cb.get()));
  if (!cb) return Fail(ErrnoError(ENOMEM));
  Exchange state;
  nl_cb_err(cb.get(), NL_CB_CUSTOM, OnError, &state);
  nl_cb_set(cb.get(), NL_CB_ACK, NL_CB_CUSTOM, OnAck, &state);
  nl_cb_set(cb.get(), NL_CB_VALID, NL_CB_CUSTOM, OnValid, &state);
  while (!state.done) {
    if (int err = nl_recvmsgs(sock->get(), cb.get()); err < 0 && !state.done) {
      return Fail(LibnlError(err, "receive"));
    }
  }
  if (state.kernel_errno != 0) return Fail(ErrnoError(state.kernel_errno));
  return state;
}

AddrPtr ToNlAddr(const netstack::Address& address, int bits) {
  int family = address.Is6() ? AF_INET6 : AF_INET;
  AddrPtr a(nl_addr_build(family, address.Bytes().data(), address.Bytes().size()));
  if (a) nl_addr_set_prefixlen(a.get(), bits);
  return a;
}

Result<nl_msg*> AddressRequest(int link_index, const netstack::Prefix& address, bool add) {
  std::unique_ptr<rtnl_addr, RtAddrFree> addr(rtnl_addr_alloc());
  AddrPtr local = ToNlAddr(address.address(), address.bits());
  if (!addr || !local) return Fail(ErrnoError(ENOMEM));
  rtnl_addr_set_ifindex(addr.get(), link_index);
  rtnl_addr_set_family(addr.get(), address.address().Is6() ? AF_INET6 : AF_INET);
  if (int err = rtnl_addr_set_local(addr.get(), local.get()); err < 0) {
    return Fail(LibnlError(err, "address build"));
  }
  rtnl_addr_set_prefixlen(addr.get(), address.bits());
  // The subnet's route is the caller's to add, through the route checks.
  if (add) rtnl_addr_set_flags(addr.get(), IFA_F_NOPREFIXROUTE);
  nl_msg* msg = nullptr;
  int err = add ? rtnl_addr_build_add_request(addr.get(), NLM_F_EXCL, &msg)
                : rtnl_addr_build_delete_request(addr.get(), 0, &msg);
  if (err < 0) return Fail(LibnlError(err, "address build"));
  return msg;
}

Result<nl_msg*> RouteRequest(const Route& route, bool add) {
  std::unique_ptr<rtnl_route, RouteFree> r(rtnl_route_alloc());
  AddrPtr dst = ToNlAddr(route.destination.Masked().address(), route.destination.bits());
  if (!r || !dst) return Fail(ErrnoError(ENOMEM));
  rtnl_route_set_family(r.get(), route.destination.address().Is6() ? AF_INET6 : AF_INET);
  if (int err = rtnl_route_set_dst(r.get(), dst.get()); err < 0) {
    return Fail(LibnlError(err, "route build"));
  }
  rtnl_route_set_table(r.get(), RT_TABLE_MAIN);
  rtnl_route_set_scope(r.get(), RT_SCOPE_UNIVERSE);
  rtnl_route_set_type(r.get(), RTN_UNICAST);
  rtnl_route_set_protocol(r.get(), RTPROT_BOOT);
  if (route.metric) rtnl_route_set_priority(r.get(), *route.metric);
  if (route.link_index || route.gateway) {
    rtnl_nexthop* nh = rtnl_route_nh_alloc();
    if (nh == nullptr) return Fail(ErrnoError(ENOMEM));
    if (route.link_index) rtnl_route_nh_set_ifindex(nh, *route.link_index);
    if (route.gateway) {
      AddrPtr gw = ToNlAddr(*route.gateway, route.gateway->BitLen());
      if (!gw) {
        rtnl_route_nh_free(nh);
        return Fail(ErrnoError(ENOMEM));
      }
      rtnl_route_nh_set_gateway(nh, gw.get());
    }
    rtnl_route_add_nexthop(r.get(), nh);  // the route owns nh from here on
  }
  nl_msg* msg = nullptr;
  int err = add ? rtnl_route_build_add_request(r.get(), NLM_F_EXCL, &msg)
                : rtnl_route_build_del_request(r.get(), 0, &msg);
  if (err < 0) return Fail(LibnlError(err, "route build"));
  return msg;
}

Status Run(Result<nl_msg*> request) {
  if (!request) return Fail(request.error());
  auto done = Transact(*request);
  if (!done) return Fail(done.error());
  return {};
}

}  // namespace

Result<int> LinkIndexByName(const std::string& name) {
  nl_msg* msg = nullptr;
  if (int err = rtnl_link_build_get_request(0, name.c_str(), &msg); err < 0) {
    return Fail(LibnlError(err, "link build"));
  }
  auto done = Transact(msg);
  if (!done) return Fail(done.error());
  if (done->link_index <= 0) return Fail(ErrnoError(ENODEV));
  return done->link_index;
}

Status AddAddress(int link_index, const netstack::Prefix& address) {
  return Run(AddressRequest(link_index, address, true));
}

Status DeleteAddress(int link_index, const netstack::Prefix& address) {
  return Run(AddressRequest(link_index, address, false));
}

Status SetLinkUp(int link_index) {
  std::unique_ptr<rtnl_link, LinkFree> current(rtnl_link_alloc());
  std::unique_ptr<rtnl_link, LinkFree> change(rtnl_link_alloc());
  if (!current || !change) return Fail(ErrnoError(ENOMEM));
  rtnl_link_set_ifindex(current.get(), link_index);
  rtnl_link_set_flags(change.get(), IFF_UP);
  nl_msg* msg = nullptr;
  if (int err = rtnl_link_build_change_request(current.get(), change.get(), 0, &msg); err < 0) {
    return Fail(LibnlError(err, "link build"));
  }
  return Run(msg);
}

Status AddRoute(const Route& route) { return Run(RouteRequest(route, true)); }

Status DeleteRoute(const Route& route) { return Run(RouteRequest(route, false)); }

}  // namespace korvel::engine::internal::network::netlink
