/*
 * Applies tunnel addresses and routes to the kernel over netlink and mirrors them in the settings
 * record. Adding goes kernel first, record second; removal drops the record entry first and then
 * the kernel's. Kernel routes are added in LinuxAddRoute, where the route guard can refuse them,
 * and deleted in LinuxRemoveRoute, which first asks the guard whether that destination had been
 * refused. ConfigureInterface has to come before AddSecondaryAddress, which needs a primary
 * address in the record. With an empty interface name the address calls work on the record alone.
 */
#include "engine/internal/network/interface.h"

#include <atomic>
#include <functional>

#include "engine/internal/logger/logger.h"
#include "engine/internal/network/netlink.h"
#include "engine/internal/network/route_guard.h"
#include "engine/internal/network/settings.h"
#include "lib/netstack/address.h"
#include "lib/text/quote.h"
#include "lib/text/strings.h"

namespace korvel::engine::internal::network {
namespace {

using netstack::Address;
using netstack::Prefix;

// Read anew by each route add and delete. If it changed between the two, the delete would name
// another metric than the one the route was added with.
std::atomic<bool> prefer_local_routes{false};

std::optional<uint32_t> RouteMetric() {
  if (PreferLocalRoutes()) return kPreferLocalRoutesMetric;
  return std::nullopt;
}

// Looked up on each call and not cached, so a link recreated under the same name is found with its
// new index.
Result<int> LinkIndex(const std::string& interface_name) {
  auto index = netlink::LinkIndexByName(interface_name);
  if (!index) return Fail(Wrapf(index.error(), "failed to get interface {}", interface_name));
  return index;
}

Result<Prefix> ParseSubnet(const std::string& prefix) {
  auto parsed = Prefix::Parse(prefix);
  if (!parsed) return Fail(Wrapf(parsed.error(), "failed to parse subnet {}", prefix));
  return parsed;
}

IPv4Route RecordedRoute(const Prefix& prefix, const std::string& gateway) {
  Prefix network = prefix.Masked();
  return IPv4Route{network.address().ToString(), prefix.Mask().ToString(), gateway, false};
}

// Whether the address stands for a subnet the tunnel routes, not a host.
bool HasSubnet(const Prefix& address) { return address.bits() < address.address().BitLen(); }

// Whether another recorded address has the same subnet, whose route is then
// that address's.
bool SubnetSharedWithAnotherAddress(const Prefix& address) {
  const NetworkSettings settings = GetSettings();
  // The two lists run in parallel, address i with mask i; checking both sizes keeps the index
  // valid if one is shorter.
  for (size_t i = 0; i < settings.IPv4Addresses.size() && i < settings.IPv4SubnetMasks.size(); ++i) {
    // The address itself may be in the record already, as it is when AddSecondaryAddress gets
    // here, and must not count as its own neighbour.
    if (settings.IPv4Addresses[i] == address.address().ToString()) continue;
    auto other = Prefix::Parse(settings.IPv4Addresses[i] + "/" + std::to_string(address.bits()));
    auto mask = Address::Parse(settings.IPv4SubnetMasks[i]);
    if (other && mask && *mask == address.Mask() && other->Masked() == address.Masked()) return true;
  }
  return false;
}

// The kernel adds no route for an address's subnet (IFA_F_NOPREFIXROUTE), so
// the subnet passes the route checks of every other route. A refused subnet
// leaves the address in place (logged).
void RouteAddressSubnet(const std::string& interface_name, const Prefix& address) {
  if (!HasSubnet(address) || SubnetSharedWithAnotherAddress(address)) return;
  if (auto routed = LinuxAddRoute(address.Masked().ToString(), "", interface_name); !routed) {
    logger::Warn("Not routing the subnet of the tunnel address {}: {}", address.ToString(), routed.error());
  }
}

// Adds the address to the link, records it through `record` once the kernel has
// it, then sets the link up.
Status AddAddressToLink(const std::string& interface_name, const Prefix& address,
                        const std::function<Status()>& record) {
  auto index = LinkIndex(interface_name);
  if (!index) return Fail(index.error());
  if (auto added = netlink::AddAddress(*index, address); !added) {
    return Fail(Wrap(added.error(), "failed to add IP address"));
  }
  // Recording sits between the two kernel steps: an address the kernel refused is never recorded,
  // and a refusal by the record ends the call before the link is set up.
  if (auto recorded = record(); !recorded) return recorded;
  // When this last step fails, the error comes back with the address already on the link and in
  // the record.
  if (auto up = netlink::SetLinkUp(*index); !up) {
    return Fail(Wrap(up.error(), "failed to bring up interface"));
  }
  return {};
}

}  // namespace

void SetPreferLocalRoutes(bool prefer) { prefer_local_routes = prefer; }
bool PreferLocalRoutes() { return prefer_local_routes; }

Result<std::string> NormalizeTunnelIP(std::string_view tunnel_ip) {
  std::string_view trimmed = text::TrimSpace(tunnel_ip);
  if (trimmed.empty()) return Failf("tunnel IP is empty");
  // The slash picks the branch. A bare address gets its full bit length, which makes it a host
  // address that HasSubnet turns down, so no subnet route follows from it.
  if (trimmed.find('/') == std::string_view::npos) {
    auto address = Address::Parse(trimmed);
    if (!address) {
      return Fail(Wrapf(address.error(), "invalid tunnel IP {}: missing prefix length or malformed address",
                        text::Quote(trimmed)));
    }
    return fmt::format("{}/{}", trimmed, address->BitLen());
  }
  auto prefix = Prefix::Parse(trimmed);
  if (!prefix) return Fail(Wrapf(prefix.error(), "invalid tunnel CIDR {}", text::Quote(trimmed)));
  // The parse above serves only as a check. The trimmed text goes back with its host bits, which
  // ConfigureInterface needs as the address itself.
  return std::string(trimmed);
}

Status ConfigureInterface(const std::string& interface_name, const std::string& tunnel_ip, int mtu) {
  logger::Info("The tunnel IP is: {}", tunnel_ip);
  auto normalized = NormalizeTunnelIP(tunnel_ip);
  if (!normalized) return Fail(normalized.error());
  auto prefix = Prefix::Parse(*normalized);
  if (!prefix) return Fail(Wrap(prefix.error(), "invalid IP address"));
  std::string address = prefix->address().ToString();
  std::string mask = prefix->Mask().ToString();
  logger::Debug("The destination address is: {}", address);
  // Captures by reference, which holds because both uses below run it before this function
  // returns.
  auto record = [&]() -> Status {
    SetIPv4Settings({address}, {mask});
    SetMTU(mtu);
    return {};
  };
  if (interface_name.empty()) return record();
  return AddAddressToLink(interface_name, *prefix, record);
}

Status RouteTunnelSubnet(const std::string& interface_name, const std::string& tunnel_ip) {
  auto normalized = NormalizeTunnelIP(tunnel_ip);
  if (!normalized) return Fail(normalized.error());
  auto prefix = Prefix::Parse(*normalized);
  if (!prefix) return Fail(Wrap(prefix.error(), "invalid IP address"));
  // A subnet the guard or the kernel refuses is only logged, so this call fails on a malformed
  // tunnel IP alone. Without an interface name it does no more than check that text.
  if (!interface_name.empty()) RouteAddressSubnet(interface_name, *prefix);
  return {};
}

Status AddSecondaryAddress(const std::string& interface_name, const std::string& prefix_text) {
  auto prefix = Prefix::Parse(prefix_text);
  if (!prefix) return Fail(Wrap(prefix.error(), "invalid IP address"));
  std::string address = prefix->address().ToString();
  std::string mask = prefix->Mask().ToString();
  // Checked before the kernel is touched, so a refused address changes nothing.
  if (!HasPrimaryAddress()) {
    return Failf("cannot add secondary IPv4 address {}: no primary address configured yet", address);
  }
  // Unlike the primary's step, this one can fail, and its error then comes back through
  // AddAddressToLink.
  auto record = [&] { return AddIPv4Address(address, mask); };
  if (interface_name.empty()) return record();
  if (Status added = AddAddressToLink(interface_name, *prefix, record); !added) return added;
  // Runs after the address is recorded; the check for shared subnets skips this address by its
  // text.
  RouteAddressSubnet(interface_name, *prefix);
  return {};
}

Status RemoveSecondaryAddress(const std::string& interface_name, const std::string& prefix_text) {
  auto prefix = Prefix::Parse(prefix_text);
  if (!prefix) return Fail(Wrap(prefix.error(), "invalid IP address"));
  // The record goes first, so the address is gone from it even if the link lookup or the kernel
  // delete below fails.
  RemoveIPv4Address(prefix->address().ToString());
  if (interface_name.empty()) return {};
  auto index = LinkIndex(interface_name);
  if (!index) return Fail(index.error());
  // Mirrors the condition for adding the route: a /32 never had one, and a subnet that another
  // recorded address also has keeps its route.
  if (HasSubnet(*prefix) && !SubnetSharedWithAnotherAddress(*prefix)) {
    // Absent when it was refused; the address goes all the same.
    (void)LinuxRemoveRoute(prefix->Masked().ToString(), interface_name);
  }
  if (auto removed = netlink::DeleteAddress(*index, *prefix); !removed) {
    return Fail(Wrap(removed.error(), "failed to remove IP address"));
  }
  return {};
}

Status AddRouteForNetworkConfigWithGateway(const std::string& prefix, const std::string& gateway) {
  auto parsed = ParseSubnet(prefix);
  if (!parsed) return Fail(parsed.error());
  AddIPv4IncludedRoute(RecordedRoute(*parsed, gateway));
  return {};
}

Status RemoveRouteForNetworkConfigWithGateway(const std::string& prefix, const std::string& gateway) {
  auto parsed = ParseSubnet(prefix);
  if (!parsed) return Fail(parsed.error());
  RemoveIPv4IncludedRoute(RecordedRoute(*parsed, gateway));
  return {};
}

Status AddRouteForServerIPWithSource(const std::string& destination, const std::string& interface_name,
                                     const std::string& source) {
  // Returns before the destination is parsed, so with an empty name even a malformed one counts as
  // success.
  if (interface_name.empty()) return {};
  auto parsed = ParseSubnet(destination);
  if (!parsed) return Fail(parsed.error());
  // A refusal returns here, before the record is touched. Adding the same destination twice thus
  // fails with the kernel's error and leaves one entry.
  if (auto added = LinuxAddRoute(destination, "", interface_name); !added) return added;
  AddIPv4IncludedRoute(RecordedRoute(*parsed, source));
  return {};
}

Status RemoveRouteForServerIPWithSource(const std::string& destination,
                                        const std::string& interface_name, const std::string& source) {
  if (interface_name.empty()) return {};
  // Also the check of the destination: a malformed one returns here, before any kernel step.
  if (auto removed = RemoveRouteForNetworkConfigWithGateway(destination, source); !removed) {
    return removed;
  }
  return LinuxRemoveRoute(destination, interface_name);
}

Status AddRoutesWithSource(const std::vector<std::string>& prefixes, const std::string& interface_name,
                           const std::string&) {
  for (const auto& entry : prefixes) {
    std::string prefix(text::TrimSpace(entry));
    if (prefix.empty()) continue;
    auto parsed = ParseSubnet(prefix);
    if (!parsed) {
      logger::Error("Failed to add network config for subnet {}: {}", prefix, parsed.error());
      continue;
    }
    // Without an interface name the subnet is still recorded, just with no kernel route behind it.
    if (!interface_name.empty()) {
      if (auto added = LinuxAddRoute(prefix, "", interface_name); !added) {
        logger::Error("Failed to add Linux route for subnet {}: {}", prefix, added.error());
        continue;
      }
      logger::Info("Added route for remote subnet: {}", prefix);
    }
    // Reached only when the kernel took the route or was not asked. The gateway stays empty, and
    // RemoveRoutes passes an empty one too, so both build the same entry.
    AddIPv4IncludedRoute(RecordedRoute(*parsed, ""));
  }
  return {};
}

Status RemoveRoutes(const std::vector<std::string>& prefixes, const std::string& interface_name) {
  for (const auto& entry : prefixes) {
    std::string prefix(text::TrimSpace(entry));
    if (prefix.empty()) continue;
    if (auto removed = RemoveRouteForNetworkConfigWithGateway(prefix, ""); !removed) {
      logger::Error("Failed to remove network config for subnet {}: {}", prefix, removed.error());
      continue;
    }
    // An empty name gives success without a kernel delete, which is why the message about a
    // removed route below also asks for a name.
    auto deleted = LinuxRemoveRoute(prefix, interface_name);
    if (!deleted) {
      logger::Error("Failed to remove Linux route for subnet {}: {}", prefix, deleted.error());
    } else if (!interface_name.empty()) {
      logger::Info("Removed route for remote subnet: {}", prefix);
    }
  }
  return {};
}

Status LinuxAddRoute(const std::string& destination, const std::string& gateway,
                     const std::string& interface_name) {
  auto parsed = Prefix::Parse(destination);
  if (!parsed) return Fail(Wrap(parsed.error(), "invalid destination address"));
  netlink::Route route{parsed->Masked(), std::nullopt, std::nullopt, RouteMetric()};
  std::string shown = route.destination.ToString();
  // A gateway takes precedence: when both are given, the interface name is not used and the kernel
  // finds the link through the gateway.
  if (!gateway.empty()) {
    auto via = Address::Parse(gateway);
    if (!via) return Failf("invalid gateway address: {}", gateway);
    route.gateway = *via;
    logger::Info("Adding route to {} via gateway {}", shown, gateway);
  } else {
    if (interface_name.empty()) return Failf("either gateway or interface must be specified");
    auto index = LinkIndex(interface_name);
    if (!index) return Fail(index.error());
    route.link_index = *index;
    logger::Info("Adding route to {} via interface {}", shown, interface_name);
  }
  // The kernel call is handed over as a callback, so the guard decides whether it runs at all. An
  // index of 0 stands for a route without a named link, as Linux numbers its links from 1.
  return GuardedRouteAdd(route.destination, route.link_index.value_or(0), [&]() -> Status {
    if (auto added = netlink::AddRoute(route); !added) return Fail(Wrap(added.error(), "failed to add route"));
    return {};
  });
}

Status LinuxRemoveRoute(const std::string& destination, const std::string& interface_name) {
  auto parsed = Prefix::Parse(destination);
  if (!parsed) return Fail(Wrap(parsed.error(), "invalid destination address"));
  // Masks the destination and picks the metric just as LinuxAddRoute does, so that the delete
  // describes the route that was added and spares one to the same destination at another metric.
  netlink::Route route{parsed->Masked(), std::nullopt, std::nullopt, RouteMetric()};
  // A route the guard refused never reached the kernel.
  if (ForgetRefusedRoute(route.destination)) return {};
  if (interface_name.empty()) {
    logger::Warn("Not removing route to {}: no interface given, the kernel could pick another route",
                 route.destination.ToString());
    return {};
  }
  auto index = LinkIndex(interface_name);
  if (!index) return Fail(index.error());
  route.link_index = *index;
  logger::Info("Removing route to {} via interface {}", route.destination.ToString(), interface_name);
  if (auto deleted = netlink::DeleteRoute(route); !deleted) {
    return Fail(Wrap(deleted.error(), "failed to delete route"));
  }
  // Only after the kernel delete worked; a failed one returns above without telling the guard to
  // forget the route.
  ForgetRoute(route.destination);
  return {};
}

}  // namespace korvel::engine::internal::network
