// libnl-route-3, opened when the engine first talks netlink (see
// lazy_library.h). Its handle also finds the functions of libnl-3, which it
// brings in.
#include <netlink/addr.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>
#include <netlink/socket.h>

#include "lib/dynload/lazy_library.h"

namespace {

// One handle serves all the forwarders below. The function-local static is built on the first
// call, so it does not depend on the order of static initialisation. Building it opens nothing;
// the first Symbol call does. No Status loader stands beside it, so a library that cannot be
// opened ends the program with status 127 at the first forwarded call.
korvel::dynload::LazyLibrary& Netlink() {
  static korvel::dynload::LazyLibrary library("libnl-route-3.so.200");
  return library;
}

}  // namespace

// Copies size bytes from buf into a new address holding one reference, or returns null. The prefix
// length starts as the whole address, so 4 bytes of IPv4 give 32 until nl_addr_set_prefixlen
// narrows it.
struct nl_addr* nl_addr_build(int family, const void* buf, size_t size) {
  // The name is used here only as a type and as a string, so the forwarder does not call itself.
  // dlsym on the handle searches the library and its dependencies, not the program, and so finds
  // the library's definition instead of this one. Initialising the static is thread-safe; later
  // calls go straight through the pointer.
  KORVEL_LAZY_REAL(Netlink(), nl_addr_build);
  return real(family, buf, size);
}

void nl_addr_put(struct nl_addr* addr) {
  KORVEL_LAZY_REAL(Netlink(), nl_addr_put);
  real(addr);
}

void nl_addr_set_prefixlen(struct nl_addr* addr, int prefixlen) {
  KORVEL_LAZY_REAL(Netlink(), nl_addr_set_prefixlen);
  real(addr, prefixlen);
}

// The clone has its own handlers and reference count: changing it leaves orig alone, and it needs
// its own nl_cb_put.
struct nl_cb* nl_cb_clone(struct nl_cb* orig) {
  KORVEL_LAZY_REAL(Netlink(), nl_cb_clone);
  return real(orig);
}

// func matters only with NL_CB_CUSTOM; the other kinds install one of libnl's own handlers. The
// same holds for nl_cb_set.
int nl_cb_err(struct nl_cb* cb, enum nl_cb_kind kind, nl_recvmsg_err_cb_t func, void* arg) {
  KORVEL_LAZY_REAL(Netlink(), nl_cb_err);
  return real(cb, kind, func, arg);
}

void nl_cb_put(struct nl_cb* cb) {
  KORVEL_LAZY_REAL(Netlink(), nl_cb_put);
  real(cb);
}

int nl_cb_set(struct nl_cb* cb, enum nl_cb_type type, enum nl_cb_kind kind, nl_recvmsg_msg_cb_t func, void* arg) {
  KORVEL_LAZY_REAL(Netlink(), nl_cb_set);
  return real(cb, type, kind, func, arg);
}

// Handlers come from cb, not from the socket's own set, and run inside this call on the calling
// thread.
int nl_recvmsgs(struct nl_sock* sk, struct nl_cb* cb) {
  KORVEL_LAZY_REAL(Netlink(), nl_recvmsgs);
  return real(sk, cb);
}

// Completes the header, port and sequence number included, before sending. Returns the bytes sent
// or a negative error; msg stays the caller's to free.
int nl_send_auto(struct nl_sock* sk, struct nl_msg* msg) {
  KORVEL_LAZY_REAL(Netlink(), nl_send_auto);
  return real(sk, msg);
}

struct nl_sock* nl_socket_alloc(void) {
  KORVEL_LAZY_REAL(Netlink(), nl_socket_alloc);
  return real();
}

// Also closes the socket's descriptor, including one adopted through nl_socket_set_fd.
void nl_socket_free(struct nl_sock* sk) {
  KORVEL_LAZY_REAL(Netlink(), nl_socket_free);
  real(sk);
}

// Adds a reference to the set it returns, so the caller owes an nl_cb_put.
struct nl_cb* nl_socket_get_cb(const struct nl_sock* sk) {
  KORVEL_LAZY_REAL(Netlink(), nl_socket_get_cb);
  return real(sk);
}

// Adopts an open netlink descriptor. After success the socket owns fd, and the caller must not
// close it as well.
int nl_socket_set_fd(struct nl_sock* sk, int protocol, int fd) {
  KORVEL_LAZY_REAL(Netlink(), nl_socket_set_fd);
  return real(sk, protocol, fd);
}

// Points into the message, just past its 16-byte header, so it is not freed on its own.
void* nlmsg_data(const struct nlmsghdr* nlh) {
  KORVEL_LAZY_REAL(Netlink(), nlmsg_data);
  return real(nlh);
}

void nlmsg_free(struct nl_msg* msg) {
  KORVEL_LAZY_REAL(Netlink(), nlmsg_free);
  real(msg);
}

struct nlmsghdr* nlmsg_hdr(struct nl_msg* msg) {
  KORVEL_LAZY_REAL(Netlink(), nlmsg_hdr);
  return real(msg);
}

struct rtnl_addr* rtnl_addr_alloc(void) {
  KORVEL_LAZY_REAL(Netlink(), rtnl_addr_alloc);
  return real();
}

// Only builds the message. On success *result belongs to the caller, to send with nl_send_auto and
// release with nlmsg_free.
int rtnl_addr_build_add_request(struct rtnl_addr* addr, int flags, struct nl_msg** result) {
  KORVEL_LAZY_REAL(Netlink(), rtnl_addr_build_add_request);
  return real(addr, flags, result);
}

int rtnl_addr_build_delete_request(struct rtnl_addr* addr, int flags, struct nl_msg** result) {
  KORVEL_LAZY_REAL(Netlink(), rtnl_addr_build_delete_request);
  return real(addr, flags, result);
}

void rtnl_addr_put(struct rtnl_addr* addr) {
  KORVEL_LAZY_REAL(Netlink(), rtnl_addr_put);
  real(addr);
}

void rtnl_addr_set_family(struct rtnl_addr* addr, int family) {
  KORVEL_LAZY_REAL(Netlink(), rtnl_addr_set_family);
  real(addr, family);
}

void rtnl_addr_set_ifindex(struct rtnl_addr* addr, int ifindex) {
  KORVEL_LAZY_REAL(Netlink(), rtnl_addr_set_ifindex);
  real(addr, ifindex);
}

// Takes its own reference, so the caller still puts local. It fails when a family set earlier
// differs from that of local.
int rtnl_addr_set_local(struct rtnl_addr* addr, struct nl_addr* local) {
  KORVEL_LAZY_REAL(Netlink(), rtnl_addr_set_local);
  return real(addr, local);
}

void rtnl_addr_set_prefixlen(struct rtnl_addr* addr, int prefixlen) {
  KORVEL_LAZY_REAL(Netlink(), rtnl_addr_set_prefixlen);
  real(addr, prefixlen);
}

// Adds the given bits to those already set and clears none; rtnl_link_set_flags does the same.
void rtnl_addr_set_flags(struct rtnl_addr* addr, unsigned int flags) {
  KORVEL_LAZY_REAL(Netlink(), rtnl_addr_set_flags);
  real(addr, flags);
}

struct rtnl_link* rtnl_link_alloc(void) {
  KORVEL_LAZY_REAL(Netlink(), rtnl_link_alloc);
  return real();
}

// orig identifies the link, while changes carries the attributes to alter.
int rtnl_link_build_change_request(struct rtnl_link* orig, struct rtnl_link* changes, int flags, struct nl_msg** result) {
  KORVEL_LAZY_REAL(Netlink(), rtnl_link_build_change_request);
  return real(orig, changes, flags, result);
}

// Needs a positive ifindex or a name; with neither it returns an error.
int rtnl_link_build_get_request(int ifindex, const char* name, struct nl_msg** result) {
  KORVEL_LAZY_REAL(Netlink(), rtnl_link_build_get_request);
  return real(ifindex, name, result);
}

void rtnl_link_put(struct rtnl_link* link) {
  KORVEL_LAZY_REAL(Netlink(), rtnl_link_put);
  real(link);
}

void rtnl_link_set_flags(struct rtnl_link* link, unsigned int flags) {
  KORVEL_LAZY_REAL(Netlink(), rtnl_link_set_flags);
  real(link, flags);
}

void rtnl_link_set_ifindex(struct rtnl_link* link, int ifindex) {
  KORVEL_LAZY_REAL(Netlink(), rtnl_link_set_ifindex);
  real(link, ifindex);
}

// Hands nh over to the route, which frees it with itself. rtnl_route_nh_free is for a hop that was
// never added.
void rtnl_route_add_nexthop(struct rtnl_route* route, struct rtnl_nexthop* nh) {
  KORVEL_LAZY_REAL(Netlink(), rtnl_route_add_nexthop);
  real(route, nh);
}

struct rtnl_route* rtnl_route_alloc(void) {
  KORVEL_LAZY_REAL(Netlink(), rtnl_route_alloc);
  return real();
}

int rtnl_route_build_add_request(struct rtnl_route* route, int flags, struct nl_msg** result) {
  KORVEL_LAZY_REAL(Netlink(), rtnl_route_build_add_request);
  return real(route, flags, result);
}

int rtnl_route_build_del_request(struct rtnl_route* route, int flags, struct nl_msg** result) {
  KORVEL_LAZY_REAL(Netlink(), rtnl_route_build_del_request);
  return real(route, flags, result);
}

struct rtnl_nexthop* rtnl_route_nh_alloc(void) {
  KORVEL_LAZY_REAL(Netlink(), rtnl_route_nh_alloc);
  return real();
}

void rtnl_route_nh_free(struct rtnl_nexthop* nh) {
  KORVEL_LAZY_REAL(Netlink(), rtnl_route_nh_free);
  real(nh);
}

// The hop takes its own reference, so the caller still releases gateway.
void rtnl_route_nh_set_gateway(struct rtnl_nexthop* nh, struct nl_addr* gateway) {
  KORVEL_LAZY_REAL(Netlink(), rtnl_route_nh_set_gateway);
  real(nh, gateway);
}

void rtnl_route_nh_set_ifindex(struct rtnl_nexthop* nh, int ifindex) {
  KORVEL_LAZY_REAL(Netlink(), rtnl_route_nh_set_ifindex);
  real(nh, ifindex);
}

void rtnl_route_put(struct rtnl_route* route) {
  KORVEL_LAZY_REAL(Netlink(), rtnl_route_put);
  real(route);
}

// Keeps its own reference to dst and fails if its family differs from one already set on the
// route.
int rtnl_route_set_dst(struct rtnl_route* route, struct nl_addr* dst) {
  KORVEL_LAZY_REAL(Netlink(), rtnl_route_set_dst);
  return real(route, dst);
}

int rtnl_route_set_family(struct rtnl_route* route, uint8_t family) {
  KORVEL_LAZY_REAL(Netlink(), rtnl_route_set_family);
  return real(route, family);
}

// Linux prefers the lower number among routes to the same destination.
void rtnl_route_set_priority(struct rtnl_route* route, uint32_t priority) {
  KORVEL_LAZY_REAL(Netlink(), rtnl_route_set_priority);
  real(route, priority);
}

void rtnl_route_set_protocol(struct rtnl_route* route, uint8_t protocol) {
  KORVEL_LAZY_REAL(Netlink(), rtnl_route_set_protocol);
  real(route, protocol);
}

void rtnl_route_set_scope(struct rtnl_route* route, uint8_t scope) {
  KORVEL_LAZY_REAL(Netlink(), rtnl_route_set_scope);
  real(route, scope);
}

void rtnl_route_set_table(struct rtnl_route* route, uint32_t table) {
  KORVEL_LAZY_REAL(Netlink(), rtnl_route_set_table);
  real(route, table);
}

int rtnl_route_set_type(struct rtnl_route* route, uint8_t type) {
  KORVEL_LAZY_REAL(Netlink(), rtnl_route_set_type);
  return real(route, type);
}
