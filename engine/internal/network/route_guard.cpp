#include "engine/internal/network/route_guard.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <set>

namespace korvel::engine::internal::network {
namespace {

using netstack::Address;
using netstack::Prefix;

struct Guard {
  std::mutex mu;  // leaf: only the kernel's route add runs under it
  std::map<std::string, std::vector<Address>, std::less<>> owners;
  std::multiset<Address> claimed;  // every owner's addresses, to find at once whether a route holds any
  std::set<Prefix> routes;  // masked
};

Guard& TheGuard() {
  static Guard guard;
  return guard;
}

std::optional<std::string> RefusalLocked(const Guard& guard, const Prefix& prefix) {
  if (!IsRoutablePrefix(prefix)) return std::string("loopback, multicast, link-local or unspecified");
  // Addresses order by family, then bytes: the first at or above the
  // prefix's start is the one it would hold.
  if (auto held = guard.claimed.lower_bound(prefix.Masked().address());
      held == guard.claimed.end() || !prefix.Contains(*held)) {
    return std::nullopt;
  }
  for (const auto& [owner, addresses] : guard.owners) {
    for (const Address& address : addresses) {
      if (prefix.Contains(address)) return fmt::format("it holds {}, the address of the {}", address.ToString(), owner);
    }
  }
  return std::nullopt;
}

// The shortest route holding the address, the first of the set's order that
// does: one lookup per prefix length, not a pass over thousands of routes per
// datagram sent.
std::optional<Prefix> HoldingRouteLocked(const Guard& guard, const Address& address) {
  if (!address.IsValid()) return std::nullopt;
  for (int bits = 0; bits <= address.BitLen(); ++bits) {
    if (auto route = guard.routes.find(Prefix(address, bits).Masked()); route != guard.routes.end()) return *route;
  }
  return std::nullopt;
}

void ReleaseLocked(Guard& guard, std::map<std::string, std::vector<Address>, std::less<>>::iterator owner) {
  for (const Address& address : owner->second) guard.claimed.erase(guard.claimed.find(address));
  guard.owners.erase(owner);
}

void ReleaseIfLocked(Guard& guard, const std::function<bool(const std::string&)>& released) {
  for (auto owner = guard.owners.begin(); owner != guard.owners.end();) {
    const auto next = std::next(owner);
    if (released(owner->first)) ReleaseLocked(guard, owner);
    owner = next;
  }
}

}  // namespace

bool IsRoutablePrefix(const Prefix& prefix) {
  const Prefix masked = prefix.Masked();
  if (masked.address().IsUnspecified()) return false;
  // A wider prefix that takes one of these in is routed: the kernel's local
  // and link routes are more specific and keep their traffic.
  for (const char* text : {"127.0.0.0/8", "224.0.0.0/4", "169.254.0.0/16", "::1/128", "ff00::/8", "fe80::/10"}) {
    auto range = Prefix::Parse(text);
    if (range && range->Contains(masked.address()) && masked.bits() >= range->bits()) return false;
  }
  return true;
}

std::string SiteEndpointOwner(int64_t site_id, std::string_view field) {
  return fmt::format("site {} {}", site_id, field);
}

std::optional<Address> EndpointLiteral(std::string_view endpoint) {
  if (auto bare = Address::Parse(endpoint)) return *bare;
  std::string_view host = endpoint;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host.substr(1, close - 1);
  } else if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  auto address = Address::Parse(host);
  if (!address) return std::nullopt;
  return *address;
}

Status UseEndpoints(const std::string& owner, const std::vector<Address>& addresses) {
  Guard& guard = TheGuard();
  std::lock_guard lock(guard.mu);
  for (const Address& address : addresses) {
    if (auto route = HoldingRouteLocked(guard, address)) {
      return Failf("the {} {} lies in the tunnel route {}", owner, address.ToString(), route->ToString());
    }
  }
  if (auto held = guard.owners.find(owner); held != guard.owners.end()) ReleaseLocked(guard, held);
  if (!addresses.empty()) {
    guard.owners.emplace(owner, addresses);
    guard.claimed.insert(addresses.begin(), addresses.end());
  }
  return {};
}

void ReleaseEndpoints(const std::string& owner) {
  Guard& guard = TheGuard();
  std::lock_guard lock(guard.mu);
  if (auto held = guard.owners.find(owner); held != guard.owners.end()) ReleaseLocked(guard, held);
}

void ReleaseEndpointsOf(std::string_view prefix) {
  Guard& guard = TheGuard();
  std::lock_guard lock(guard.mu);
  ReleaseIfLocked(guard, [&](const std::string& owner) { return owner.starts_with(prefix); });
}

std::optional<std::string> EndpointRefusal(const Address& address) {
  Guard& guard = TheGuard();
  std::lock_guard lock(guard.mu);
  if (auto route = HoldingRouteLocked(guard, address)) {
    return fmt::format("{} lies in the tunnel route {}", address.ToString(), route->ToString());
  }
  return std::nullopt;
}

std::optional<std::string> TunnelRouteRefusal(const Prefix& prefix) {
  Guard& guard = TheGuard();
  std::lock_guard lock(guard.mu);
  return RefusalLocked(guard, prefix);
}

Status GuardedRouteAdd(const Prefix& prefix, const std::function<Status()>& add) {
  Guard& guard = TheGuard();
  std::lock_guard lock(guard.mu);
  if (auto refused = RefusalLocked(guard, prefix)) {
    return Failf("refusing the tunnel route {}: {}", prefix.Masked().ToString(), *refused);
  }
  if (Status added = add(); !added) return added;
  guard.routes.insert(prefix.Masked());
  return {};
}

void ForgetRoute(const Prefix& prefix) {
  Guard& guard = TheGuard();
  std::lock_guard lock(guard.mu);
  guard.routes.erase(prefix.Masked());
}

void ClearRunRoutesAndEndpoints() {
  Guard& guard = TheGuard();
  std::lock_guard lock(guard.mu);
  guard.routes.clear();
  ReleaseIfLocked(guard, [](const std::string& owner) { return owner != kControlServerOwner; });
}

}  // namespace korvel::engine::internal::network
