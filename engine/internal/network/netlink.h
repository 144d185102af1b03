// The six kernel operations of the network package, over rtnetlink (libnl-route-3).
//
// Each call opens its own netlink socket (close-on-exec, with a receive time-out)
// in the calling thread's network namespace, so calls need no shared state and
// may run from any thread. Failures carry the kernel's errno as its lower-case
// word ("file exists", "no such device").
#pragma once

#include <optional>
#include <string>

#include "lib/errors/errors.h"
#include "lib/netstack/address.h"

namespace korvel::engine::internal::network::netlink {

// The interface index of the link called name.
Result<int> LinkIndexByName(const std::string& name);
// Adds address/bits to the link, failing when it exists already; the kernel
// adds no route to its subnet.
Status AddAddress(int link_index, const netstack::Prefix& address);
Status DeleteAddress(int link_index, const netstack::Prefix& address);
Status SetLinkUp(int link_index);

// A unicast route of the main table with universe scope: to destination through
// the link, or via the gateway; metric when given, else the kernel's default.
struct Route {
  netstack::Prefix destination;
  std::optional<int> link_index;
  std::optional<netstack::Address> gateway;
  std::optional<uint32_t> metric;
};
// Adds the route, failing when it exists already.
Status AddRoute(const Route& route);
Status DeleteRoute(const Route& route);

}  // namespace korvel::engine::internal::network::netlink
