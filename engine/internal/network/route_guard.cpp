#include "engine/internal/network/route_guard.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/internal/network/route_lookup.h"
#include "lib/text/strings.h"

namespace korvel::engine::internal::network {
namespace {

using netstack::Address;
using netstack::Prefix;

// The claims by owner, with every claimed address in one index beside them:
// a route is judged against the claims in its range only, never by a pass
// over every site's endpoints. Every change goes through Set and Erase,
// which give back the addresses they let go of.
class Claims {
 public:
  // One claimed address; the owner's name is the key of its node in owners_,
  // which stays put until the owner is erased.
  struct Entry {
    const std::string* owner;
    HeldAddress held;
  };

  const EndpointClaims& byOwner() const { return owners_; }
  // Calls `visit` with each entry in the prefix until it returns false,
  // counting each in `weighed`. Addresses order by family, then bytes: those
  // the prefix holds are the run from the first at or above its start.
  template <typename Visit>
  void ForEachIn(const Prefix& prefix, uint64_t& weighed, Visit visit) const {
    const Prefix masked = prefix.Masked();
    for (auto it = all_.lower_bound(masked.address()); it != all_.end() && masked.Contains(it->first); ++it) {
      ++weighed;
      if (!visit(it->second)) return;
    }
  }
  void Set(const std::string& owner, EndpointClaim claim, std::vector<Address>& released) {
    Erase(owner, released);
    if (claim.addresses.empty()) return;
    const auto it = owners_.emplace(owner, std::move(claim)).first;
    for (const HeldAddress& held : it->second.addresses) all_.emplace(held.address, Entry{&it->first, held});
  }
  void Erase(std::string_view owner, std::vector<Address>& released) {
    if (auto it = owners_.find(owner); it != owners_.end()) EraseAt(it, released);
  }
  void EraseIf(const std::function<bool(const std::string&)>& erased, std::vector<Address>& released) {
    for (auto it = owners_.begin(); it != owners_.end();) {
      const auto next = std::next(it);
      if (erased(it->first)) EraseAt(it, released);
      it = next;
    }
  }

 private:
  void EraseAt(EndpointClaims::iterator it, std::vector<Address>& released) {
    for (const HeldAddress& held : it->second.addresses) {
      auto [from, to] = all_.equal_range(held.address);
      while (from != to && from->second.owner != &it->first) ++from;
      if (from != to) all_.erase(from);
      released.push_back(held.address);
    }
    owners_.erase(it);
  }
  EndpointClaims owners_;
  std::multimap<Address, Entry> all_;
};

struct Guard {
  // Leaf but for what runs under it: the kernel's route add and lookups,
  // sends that never wait, and a roam's move and the check of where a peer
  // sends (the device's locks and the site paths' leaf lock).
  std::mutex mu;
  Claims owners;
  std::map<Prefix, int> routes;  // masked, to the link they go through (0: a gateway's)
  std::multiset<Prefix> reserved;  // masked; no roam enters them
  std::set<Prefix> refused;        // masked; refused because of a claim
  std::set<Prefix> freed;          // of those, the ones a change let pass, until taken
  uint64_t weighed = 0;            // held addresses weighed against a route
};

Guard& TheGuard() {
  static Guard guard;
  return guard;
}

struct Hooks {
  std::mutex mu;  // held while the hooks run, so a removed one is never called after
  uint64_t next = 1;
  std::map<uint64_t, std::function<void()>> hooks;
};

Hooks& TheHooks() {
  static Hooks hooks;
  return hooks;
}

void NotifyClaimsChanged() {
  Hooks& hooks = TheHooks();
  std::lock_guard lock(hooks.mu);
  for (const auto& [id, hook] : hooks.hooks) hook();
}

// An address judged by the kernel is taken in only by a route that would
// win the kernel's lookup from the route that reaches it now: a longer
// prefix, or one as long (a tie is not left to the metrics).
bool TakesIn(const Prefix& prefix, const HeldAddress& held) {
  if (!prefix.Contains(held.address)) return false;
  return !held.kernel_route_bits || prefix.bits() >= *held.kernel_route_bits;
}

// The lowest claimed address in the prefix that refuses it: found without
// a pass over the rest, however many sites hold addresses in a wide route.
const Claims::Entry* RefuserLocked(Guard& guard, const Prefix& prefix) {
  const Claims::Entry* refuser = nullptr;
  guard.owners.ForEachIn(prefix, guard.weighed, [&](const Claims::Entry& entry) {
    if (!entry.held.yields && TakesIn(prefix, entry.held)) refuser = &entry;
    return refuser == nullptr;
  });
  return refuser;
}

std::optional<std::string> RefusalLocked(Guard& guard, const Prefix& prefix) {
  if (!IsRoutablePrefix(prefix)) return std::string("loopback, multicast, link-local or unspecified");
  const Claims::Entry* refuser = RefuserLocked(guard, prefix);
  if (!refuser) return std::nullopt;
  return fmt::format("it holds {}, the address of the {}", refuser->held.address.ToString(), *refuser->owner);
}

// The shortest route holding the address, the first of the map's order that
// does: one lookup per prefix length, not a pass over thousands of routes per
// datagram sent.
std::optional<Prefix> HoldingRouteLocked(const Guard& guard, const Address& address) {
  if (!address.IsValid()) return std::nullopt;
  for (int bits = 0; bits <= address.BitLen(); ++bits) {
    if (auto route = guard.routes.find(Prefix(address, bits).Masked()); route != guard.routes.end()) return route->first;
  }
  return std::nullopt;
}

// Judges again the refused routes that hold an address let go of, found
// one lookup per prefix length, and keeps those that pass now as freed;
// whether any newly did. A change costs what it let go of, never a pass
// over every refused route.
bool FreeRefusedLocked(Guard& guard, const std::vector<Address>& released) {
  if (guard.refused.empty()) return false;
  bool freed = false;
  for (const Address& address : released) {
    for (int bits = 0; bits <= address.BitLen(); ++bits) {
      auto refused = guard.refused.find(Prefix(address, bits).Masked());
      if (refused == guard.refused.end() || guard.freed.contains(*refused) || RefuserLocked(guard, *refused)) continue;
      guard.freed.insert(*refused);
      freed = true;
    }
  }
  return freed;
}

// Whether an added or reserved route holds the address.
std::optional<Prefix> RoutedOrReservedLocked(const Guard& guard, const Address& address) {
  if (auto route = HoldingRouteLocked(guard, address)) return route;
  for (const Prefix& prefix : guard.reserved) {
    if (prefix.Contains(address)) return prefix;
  }
  return std::nullopt;
}

struct KernelJudgement {
  std::optional<std::string> refusal;
  std::optional<int> route_bits;  // of the route the kernel picks; nullopt: none
};

// Where the kernel sends `address`: into the tunnel when its route goes out
// through a link of the tunnel's routes, or is one of them.
KernelJudgement AskKernelLocked(const Guard& guard, const Address& address) {
  Result<std::optional<KernelRoute>> route = LookupRoute(address);
  if (!route) {
    // Not knowing where it goes, the tunnel's own routes decide.
    if (auto held = HoldingRouteLocked(guard, address)) {
      return {fmt::format("{} lies in the tunnel route {}", address.ToString(), held->ToString()), held->bits()};
    }
    return {};
  }
  if (!*route) return {};
  const KernelRoute& picked = **route;
  const auto ours = guard.routes.find(picked.destination);
  const bool tunnel_link =
      picked.link_index != 0 && std::any_of(guard.routes.begin(), guard.routes.end(), [&](const auto& entry) {
        return entry.second == picked.link_index;
      });
  if (tunnel_link || (ours != guard.routes.end() && ours->second == 0)) {
    return {fmt::format("{} is routed into the tunnel by {}", address.ToString(), picked.destination.ToString()),
            picked.destination.bits()};
  }
  return {std::nullopt, picked.destination.bits()};
}

// The same, asked only while the tunnel has routes: before, nothing leads
// into it.
KernelJudgement KernelJudgementLocked(const Guard& guard, const Address& address) {
  if (guard.routes.empty()) return {};
  return AskKernelLocked(guard, address);
}

// Sets the owner's claim; whether a refused route passes now.
bool SetLocked(Guard& guard, const std::string& owner, EndpointClaim claim) {
  std::vector<Address> released;
  guard.owners.Set(owner, std::move(claim), released);
  return FreeRefusedLocked(guard, released);
}

bool EraseLocked(Guard& guard, std::string_view owner) {
  std::vector<Address> released;
  guard.owners.Erase(owner, released);
  return FreeRefusedLocked(guard, released);
}

}  // namespace

bool IsRoutablePrefix(const Prefix& prefix) {
  const Prefix masked = Unmapped(prefix).Masked();
  // The default route would take in the host's every destination.
  if (masked.bits() == 0) return false;
  // A wider prefix that takes one of these in is routed: the kernel's local
  // and link routes are more specific and keep their traffic, and the
  // unspecified network is no destination at all.
  for (const char* text : {"0.0.0.0/8", "127.0.0.0/8", "224.0.0.0/4", "169.254.0.0/16", "::/128", "::1/128",
                           "ff00::/8", "fe80::/10"}) {
    auto range = Prefix::Parse(text);
    if (range && range->Contains(masked.address()) && masked.bits() >= range->bits()) return false;
  }
  return true;
}

std::string SiteEndpointOwner(int64_t site_id, std::string_view field) {
  return fmt::format("site {} {}", site_id, field);
}

std::optional<Address> EndpointLiteral(std::string_view endpoint) {
  if (auto bare = Address::Parse(endpoint)) return bare->Unmap();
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
  return address->Unmap();
}

Prefix Unmapped(const Prefix& prefix) {
  if (!prefix.address().Is4In6() || prefix.bits() < 96) return prefix;
  return Prefix(prefix.address().Unmap(), prefix.bits() - 96);
}

Status UseEndpoints(const std::string& owner, const std::vector<Address>& addresses) {
  std::vector<Address> unmapped;
  for (const Address& address : addresses) unmapped.push_back(address.Unmap());
  Guard& guard = TheGuard();
  bool freed = false;
  {
    std::lock_guard lock(guard.mu);
    EndpointClaim claim;
    for (const Address& address : unmapped) {
      if (auto route = HoldingRouteLocked(guard, address)) {
        return Failf("the {} {} lies in the tunnel route {}", owner, address.ToString(), route->ToString());
      }
      claim.addresses.push_back({address, std::nullopt});
    }
    freed = SetLocked(guard, owner, std::move(claim));
  }
  if (freed) NotifyClaimsChanged();
  return {};
}

Result<bool> FollowRoam(const std::string& owner, const Address& address, bool roam,
                        const std::function<bool()>& follow) {
  const Address unmapped = address.Unmap();
  Guard& guard = TheGuard();
  bool freed = false;
  {
    std::lock_guard lock(guard.mu);
    if (auto route = RoutedOrReservedLocked(guard, unmapped)) {
      return Failf("the {} {} lies in the tunnel route {}", owner, unmapped.ToString(), route->ToString());
    }
    if (!follow()) return false;
    // The peer left whatever it sent to before.
    freed = roam ? SetLocked(guard, owner, EndpointClaim{{{unmapped, std::nullopt, true, true}}})
                 : SetLocked(guard, owner, EndpointClaim{});
  }
  if (freed) NotifyClaimsChanged();
  return true;
}

Status UseLanEndpoint(const std::string& owner, const Address& address) {
  const Address unmapped = address.Unmap();
  Guard& guard = TheGuard();
  bool freed = false;
  {
    std::lock_guard lock(guard.mu);
    KernelJudgement judged = KernelJudgementLocked(guard, unmapped);
    if (judged.refusal) return Failf("the {} {}", owner, *judged.refusal);
    // Reached by no route: any route that holds it would take it in.
    freed = SetLocked(guard, owner, EndpointClaim{{{unmapped, judged.route_bits.value_or(0)}}});
  }
  if (freed) NotifyClaimsChanged();
  return {};
}

std::vector<std::string> ClaimServers(const std::string& owner, const std::vector<std::string>& servers) {
  std::vector<std::string> refused;
  EndpointClaim claim;
  Guard& guard = TheGuard();
  std::unique_lock lock(guard.mu);
  for (const std::string& server : servers) {
    std::optional<Address> address = EndpointLiteral(server);
    if (!address) continue;
    // Asked even before the tunnel has routes: those that come later are
    // held against the route that reaches the server now.
    KernelJudgement judged = AskKernelLocked(guard, *address);
    if (judged.refusal) {
      refused.push_back(fmt::format("the {} {}", owner, *judged.refusal));
      continue;
    }
    claim.addresses.push_back({*address, judged.route_bits.value_or(0)});
  }
  const bool freed = SetLocked(guard, owner, std::move(claim));
  lock.unlock();
  if (freed) NotifyClaimsChanged();
  return refused;
}

void ReleaseEndpoints(const std::string& owner) {
  Guard& guard = TheGuard();
  std::unique_lock lock(guard.mu);
  const bool freed = EraseLocked(guard, owner);
  lock.unlock();
  if (freed) NotifyClaimsChanged();
}

void ReleaseRoamUnless(const std::string& owner, const std::function<bool(const Address&)>& at) {
  Guard& guard = TheGuard();
  std::unique_lock lock(guard.mu);
  const EndpointClaims& held = guard.owners.byOwner();
  auto current = held.find(owner);
  if (current == held.end() || current->second.addresses.size() != 1 || !current->second.addresses.front().roam ||
      at(current->second.addresses.front().address)) {
    return;
  }
  const bool freed = EraseLocked(guard, owner);
  lock.unlock();
  if (freed) NotifyClaimsChanged();
}

void HoldRoam(const std::string& owner) {
  Guard& guard = TheGuard();
  std::lock_guard lock(guard.mu);
  const EndpointClaims& held = guard.owners.byOwner();
  auto current = held.find(owner);
  if (current == held.end() || current->second.addresses.size() != 1 || !current->second.addresses.front().roam) {
    return;
  }
  EndpointClaim kept = current->second;
  kept.addresses.front().yields = false;
  std::vector<Address> released;  // the same address: nothing is let go
  guard.owners.Set(owner, std::move(kept), released);
}

void ReleaseEndpointsOf(std::string_view prefix) {
  Guard& guard = TheGuard();
  std::unique_lock lock(guard.mu);
  std::vector<Address> released;
  guard.owners.EraseIf([&](const std::string& owner) { return owner.starts_with(prefix); }, released);
  const bool freed = FreeRefusedLocked(guard, released);
  lock.unlock();
  if (freed) NotifyClaimsChanged();
}

EndpointClaims ClaimsOf(std::string_view prefix) {
  Guard& guard = TheGuard();
  std::lock_guard lock(guard.mu);
  EndpointClaims claims;
  for (const auto& [owner, claim] : guard.owners.byOwner()) {
    if (owner.starts_with(prefix)) claims.emplace(owner, claim);
  }
  return claims;
}

void RestoreClaimsOf(std::string_view prefix, EndpointClaims claims) {
  Guard& guard = TheGuard();
  std::lock_guard lock(guard.mu);
  for (auto& [owner, claim] : claims) {
    const bool roam = std::any_of(claim.addresses.begin(), claim.addresses.end(),
                                  [](const HeldAddress& held) { return held.roam; });
    if (!owner.starts_with(prefix) || roam) continue;
    const EndpointClaims& held = guard.owners.byOwner();
    auto current = held.find(owner);
    // What was held stays held, each address as strictly or more: nothing
    // refused passes by it.
    std::vector<Address> released;
    if (current == held.end()) {
      guard.owners.Set(owner, std::move(claim), released);
      continue;
    }
    // Added to what is held now: a switch that ran meanwhile claimed what
    // the device sends to since, and both stay covered, each address as
    // strictly as either claim holds it.
    EndpointClaim merged = current->second;
    for (const HeldAddress& held : claim.addresses) {
      auto same = std::find_if(merged.addresses.begin(), merged.addresses.end(),
                               [&](const HeldAddress& kept) { return kept.address == held.address; });
      if (same == merged.addresses.end()) {
        merged.addresses.push_back(held);
      } else if (held.kernel_route_bits && same->kernel_route_bits) {
        same->kernel_route_bits = std::min(*held.kernel_route_bits, *same->kernel_route_bits);
      } else {
        same->kernel_route_bits.reset();
      }
    }
    guard.owners.Set(owner, std::move(merged), released);
  }
}

std::optional<std::string> EndpointRefusal(const Address& address) {
  const Address unmapped = address.Unmap();
  Guard& guard = TheGuard();
  std::lock_guard lock(guard.mu);
  if (auto route = HoldingRouteLocked(guard, unmapped)) {
    return fmt::format("{} lies in the tunnel route {}", unmapped.ToString(), route->ToString());
  }
  return std::nullopt;
}

std::optional<std::string> SendRefusal(const Address& address) {
  const Address unmapped = address.Unmap();
  Guard& guard = TheGuard();
  std::lock_guard lock(guard.mu);
  // Only the tunnel's own routes lead into it: an address none of them
  // holds needs no question to the kernel, which keeps a flood of punches
  // cheap.
  if (!HoldingRouteLocked(guard, unmapped)) return std::nullopt;
  return KernelJudgementLocked(guard, unmapped).refusal;
}

std::optional<std::string> SendUnlessRefused(const Address& address, const std::function<void()>& send) {
  const Address unmapped = address.Unmap();
  Guard& guard = TheGuard();
  std::lock_guard lock(guard.mu);
  if (HoldingRouteLocked(guard, unmapped)) {
    if (auto refused = KernelJudgementLocked(guard, unmapped).refusal) return refused;
  }
  send();
  return std::nullopt;
}

Status CheckDestination(const std::string& address) {
  std::optional<Address> literal = EndpointLiteral(address);
  if (!literal) return {};
  if (auto refused = SendRefusal(*literal)) return Failf("not connecting to {}: {}", address, *refused);
  return {};
}

Status CheckDNSServer(const std::string& server) {
  std::optional<Address> literal = EndpointLiteral(server);
  if (!literal) return {};
  if (auto refused = SendRefusal(*literal)) return Failf("not querying {}: {}", server, *refused);
  return {};
}

std::optional<std::string> TunnelRouteRefusal(const Prefix& prefix) {
  Guard& guard = TheGuard();
  std::lock_guard lock(guard.mu);
  return RefusalLocked(guard, Unmapped(prefix));
}

Status GuardedRouteAdd(const Prefix& prefix, int link_index, const std::function<Status()>& add) {
  const Prefix masked = Unmapped(prefix).Masked();
  Guard& guard = TheGuard();
  std::lock_guard lock(guard.mu);
  // A route in place already (another site lists the same subnet) was
  // judged when it came.
  if (!guard.routes.contains(masked)) {
    if (auto refused = RefusalLocked(guard, masked)) {
      // Kept to be judged again once the claims change, unless it can never pass.
      if (IsRoutablePrefix(masked)) guard.refused.insert(masked);
      guard.freed.erase(masked);
      return Failf("refusing the tunnel route {}: {}", masked.ToString(), *refused);
    }
  }
  // Passed the guard: whatever the kernel says, no claim holds it back now.
  guard.refused.erase(masked);
  guard.freed.erase(masked);
  if (Status added = add(); !added) return added;
  guard.routes.insert_or_assign(masked, link_index);
  return {};
}

void ForgetRoute(const Prefix& prefix) {
  Guard& guard = TheGuard();
  std::lock_guard lock(guard.mu);
  const Prefix masked = Unmapped(prefix).Masked();
  guard.routes.erase(masked);
  guard.refused.erase(masked);
  guard.freed.erase(masked);
}

bool ForgetRefusedRoute(const Prefix& prefix) {
  Guard& guard = TheGuard();
  std::lock_guard lock(guard.mu);
  const Prefix masked = Unmapped(prefix).Masked();
  if (guard.routes.contains(masked)) return false;
  guard.freed.erase(masked);
  return guard.refused.erase(masked) > 0;
}

RouteReservation::RouteReservation(std::vector<Prefix> prefixes, std::vector<std::string> roams)
    : prefixes_(std::move(prefixes)), roams_(std::move(roams)) {}

RouteReservation::RouteReservation(RouteReservation&& other) noexcept
    : prefixes_(std::exchange(other.prefixes_, {})), roams_(std::exchange(other.roams_, {})) {}

RouteReservation& RouteReservation::operator=(RouteReservation&& other) noexcept {
  if (this != &other) {
    Release();
    prefixes_ = std::exchange(other.prefixes_, {});
    roams_ = std::exchange(other.roams_, {});
  }
  return *this;
}

RouteReservation::~RouteReservation() { Release(); }

void RouteReservation::Release() {
  if (prefixes_.empty()) return;
  Guard& guard = TheGuard();
  std::lock_guard lock(guard.mu);
  for (const Prefix& prefix : prefixes_) guard.reserved.erase(guard.reserved.find(prefix));
  prefixes_.clear();
}

RouteReservation ReserveRoutes(const std::vector<std::string>& prefixes) {
  std::vector<Prefix> masked;
  for (const std::string& text : prefixes) {
    if (auto parsed = Prefix::Parse(text::TrimSpace(text))) masked.push_back(Unmapped(*parsed).Masked());
  }
  std::vector<std::string> roams;
  Guard& guard = TheGuard();
  std::lock_guard lock(guard.mu);
  for (const Prefix& prefix : masked) {
    guard.reserved.insert(prefix);
    // In the owners' order, as the roams are named.
    std::set<std::string_view> taken;
    guard.owners.ForEachIn(prefix, guard.weighed, [&](const Claims::Entry& entry) {
      if (entry.held.yields) taken.insert(*entry.owner);
      return true;
    });
    for (std::string_view owner : taken) {
      if (std::find(roams.begin(), roams.end(), owner) == roams.end()) roams.emplace_back(owner);
    }
  }
  return RouteReservation(std::move(masked), std::move(roams));
}

std::vector<Prefix> RefusedRoutes() {
  Guard& guard = TheGuard();
  std::lock_guard lock(guard.mu);
  return {guard.refused.begin(), guard.refused.end()};
}

std::vector<Prefix> TakeFreedRoutes() {
  Guard& guard = TheGuard();
  std::lock_guard lock(guard.mu);
  std::vector<Prefix> taken(guard.freed.begin(), guard.freed.end());
  guard.freed.clear();
  return taken;
}

uint64_t AddressesWeighed() {
  Guard& guard = TheGuard();
  std::lock_guard lock(guard.mu);
  return guard.weighed;
}

uint64_t AddClaimsChangedHook(std::function<void()> hook) {
  Hooks& hooks = TheHooks();
  std::lock_guard lock(hooks.mu);
  const uint64_t id = hooks.next++;
  hooks.hooks.emplace(id, std::move(hook));
  return id;
}

void RemoveClaimsChangedHook(uint64_t id) {
  Hooks& hooks = TheHooks();
  std::lock_guard lock(hooks.mu);
  hooks.hooks.erase(id);
}

void ClearRunRoutesAndEndpoints() {
  Guard& guard = TheGuard();
  std::lock_guard lock(guard.mu);
  guard.routes.clear();
  guard.refused.clear();
  guard.freed.clear();
  std::vector<Address> released;  // no route is refused any more
  guard.owners.EraseIf([](const std::string& owner) { return owner != kControlServerOwner; }, released);
}

}  // namespace korvel::engine::internal::network
