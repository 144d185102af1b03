// The tunnel's routes held against the addresses the engine itself sends to.
//
// A route into the tunnel that holds the address of a site's, relay's or exit
// node's WireGuard endpoint, of a hole-punch or path-test target or of the
// control server would loop the engine's own datagrams back into the tunnel.
// So whichever comes second is refused, in whatever order the control server
// sends them: a route that holds an address in use is not added, and an
// address that an added route holds is not taken into use. A prefix is judged
// as the range it is, never by its first address, and IPv4-mapped IPv6
// addresses as the IPv4 addresses they are.
//
// The addresses are kept by owner ("site 7 endpoint", "exit node endpoint",
// "control server"), each owner's set replaced whole, so the refusal names
// the site and field that holds the address. Addresses whose users come and
// go too fast to own them (path tests, hole punches) are only checked, right
// before each datagram is sent, by where the kernel would send it.
//
// A roam (a new source of a peer that the device followed) is held too, but
// yields: it refuses no route. A route that would take it in is reserved
// first (ReserveRoutes), which stops new roams into it and names the roams
// it takes, so that their peers go back to the server's endpoint before the
// route is added.
//
// A route refused because of a claim is remembered, and judged again when
// a claim in its range is released or replaced: the hooks added by
// AddClaimsChangedHook are told when that lets one pass, and
// TakeFreedRoutes names those, so that their owners add them. What a change
// costs follows what it let go of, not the claims and refused routes there are.
//
// A site's LAN endpoints sit inside the subnet the site publishes, which is
// routed into the tunnel for every user off that LAN. They are judged by the
// kernel's own route lookup: a client on the LAN reaches them through its
// connected route (which wins over a tunnel route of metric 9999), and only
// then may they be used. The LAN endpoint in use is owned that way too: a
// later route is refused only where it would win that lookup.
//
// The DNS servers the engine sends to straight out are judged the same way:
// a home router's resolver sits on the client's own LAN, often inside a wide
// subnet a site publishes, and its connected route keeps it there. Each
// server is owned with the route the kernel picks for it when its list is
// set, and checked again right before each query (CheckDNSServer), since
// the host's routes may have moved since.
//
// One process-wide record, like the interface settings (settings.h); its lock
// is a leaf, held across the kernel's route add and route lookups so that no
// endpoint slips in between the check and the route.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/netstack/address.h"

namespace korvel::engine::internal::network {

// The owner of the control channel's address; it outlives tunnel runs.
inline constexpr std::string_view kControlServerOwner = "control server";
// The DNS proxy's upstream servers and local servers, and the resolvers of
// endpoint names.
inline constexpr std::string_view kDNSUpstreamOwner = "DNS upstream";
inline constexpr std::string_view kLocalDNSOwner = "local DNS server";
inline constexpr std::string_view kEndpointResolverOwner = "endpoint resolver";

// "site 7 endpoint".
std::string SiteEndpointOwner(int64_t site_id, std::string_view field);

// The IP literal of "a", "a:port", "[a]:port" or "[a]", unmapped; nullopt for
// a name.
std::optional<netstack::Address> EndpointLiteral(std::string_view endpoint);
// An IPv4-mapped IPv6 prefix of at least 96 bits as the IPv4 prefix it is;
// every other prefix unchanged.
netstack::Prefix Unmapped(const netstack::Prefix& prefix);

// Makes `addresses` what `owner` sends to, in place of what it had. Fails,
// changing nothing, when an added route holds one of them.
Status UseEndpoints(const std::string& owner, const std::vector<netstack::Address>& addresses);
// Makes `address` what `owner` sends to when the kernel sends it outside
// the tunnel (a LAN endpoint); fails, changing nothing, otherwise.
Status UseLanEndpoint(const std::string& owner, const netstack::Address& address);
// Makes the IP literals of `servers` ("a", "a:53", "[a]:53"; names are
// skipped) what `owner` sends to, each held as a LAN endpoint is, against
// the routes that would win the kernel's lookup for it; leaves out those the
// kernel sends into the tunnel now and returns why each of those was left out.
std::vector<std::string> ClaimServers(const std::string& owner, const std::vector<std::string>& servers);
void ReleaseEndpoints(const std::string& owner);
// A roam of the peer `owner` stands for to `address`, judged and made under
// the lock route adds take: refused where an added or reserved route holds
// the address; else `follow` (the device's move, which must not wait) runs,
// and once it moved the peer the owner holds `address` alone, as a roam
// that refuses no route, or holds nothing when `roam` is false (the peer is
// back on an endpoint held elsewhere). Whether the peer moved.
Result<bool> FollowRoam(const std::string& owner, const netstack::Address& address, bool roam,
                        const std::function<bool()>& follow);
// Releases the owner's roam unless `at` (asked under the same lock, so no
// roam lands between; it must not wait) says the peer still sends there.
void ReleaseRoamUnless(const std::string& owner, const std::function<bool(const netstack::Address&)>& at);
// The peer of `owner` could not leave its roam (its way back failed): the
// roam refuses the routes that would take it in from now on, as an address
// in use does, until the peer moves off it.
void HoldRoam(const std::string& owner);
// Every owner whose name starts with `prefix` ("site 7 ").
void ReleaseEndpointsOf(std::string_view prefix);

// One address an owner sends to.
struct HeldAddress {
  netstack::Address address;
  // For a LAN endpoint or a DNS server: the length of the kernel route that
  // reaches it; only a route at least as long takes it in. Otherwise every
  // route that holds it does.
  std::optional<int> kernel_route_bits;
  // Refuses no route (ReserveRoutes): a roam, unless held (HoldRoam).
  bool yields = false;
  // Made by a peer's move (FollowRoam), which alone replaces it.
  bool roam = false;
  friend bool operator==(const HeldAddress&, const HeldAddress&) = default;
};

// What owners hold, to be put back when a change that moved them failed.
struct EndpointClaim {
  std::vector<HeldAddress> addresses;
  friend bool operator==(const EndpointClaim&, const EndpointClaim&) = default;
};
using EndpointClaims = std::map<std::string, EndpointClaim, std::less<>>;
// The claims of every owner whose name starts with `prefix`.
EndpointClaims ClaimsOf(std::string_view prefix);
// Puts those owners' claims back, whatever routes came meanwhile (the
// device still sends there), beside what they claimed since; a roam, which
// only the device's moves make, is left as it is now.
void RestoreClaimsOf(std::string_view prefix, EndpointClaims claims);

// Why the engine may not send to `address`: an added route holds it.
std::optional<std::string> EndpointRefusal(const netstack::Address& address);
// Why a datagram to `address` may not be sent now: the kernel would send it
// into the tunnel. Asks the kernel only while the tunnel has routes.
std::optional<std::string> SendRefusal(const netstack::Address& address);
// SendRefusal, and when there is none `send`, under the lock that route
// adds take: no route added between the judgement and the send carries the
// datagram. `send` must not wait (for a full send buffer, say). The refusal,
// or nullopt once `send` ran.
std::optional<std::string> SendUnlessRefused(const netstack::Address& address, const std::function<void()>& send);

// The same for a connection of the engine's own (the token request, the
// exit nodes' HTTP pings): fails for an address the kernel would send into
// the tunnel, passes a name. Fits http::Request::check_address.
Status CheckDestination(const std::string& address);
// The same for a query to a DNS server the engine asks straight out ("a",
// "a:53", "[a]:53"): the caller skips a server it fails for and asks the
// next. Fits util::LookupOptions::check_server.
Status CheckDNSServer(const std::string& server);

// Not loopback, multicast, link-local or the unspecified network.
bool IsRoutablePrefix(const netstack::Prefix& prefix);

// Why `prefix` may not be routed into the tunnel: loopback, multicast,
// link-local or unspecified, or it holds an address in use.
std::optional<std::string> TunnelRouteRefusal(const netstack::Prefix& prefix);

// Runs `add` (the kernel step) unless the route is refused, and records the
// route through link_index (0: through a gateway) when it succeeded; checked
// and recorded under one lock.
Status GuardedRouteAdd(const netstack::Prefix& prefix, int link_index, const std::function<Status()>& add);
void ForgetRoute(const netstack::Prefix& prefix);
// Forgets a route that was refused and never added; whether it was one.
bool ForgetRefusedRoute(const netstack::Prefix& prefix);

// Routes about to be added: while it lives no roam into them is taken; it
// names the owners of the roams they would take in, whose peers must leave
// them before the routes are added.
class RouteReservation {
 public:
  RouteReservation() = default;
  explicit RouteReservation(std::vector<netstack::Prefix> prefixes, std::vector<std::string> roams);
  RouteReservation(RouteReservation&& other) noexcept;
  RouteReservation& operator=(RouteReservation&& other) noexcept;
  RouteReservation(const RouteReservation&) = delete;
  RouteReservation& operator=(const RouteReservation&) = delete;
  ~RouteReservation();
  const std::vector<std::string>& Roams() const { return roams_; }

 private:
  void Release();
  std::vector<netstack::Prefix> prefixes_;
  std::vector<std::string> roams_;
};
// Prefixes given as text ("10.0.0.0/8"); those that do not parse are left out.
RouteReservation ReserveRoutes(const std::vector<std::string>& prefixes);

// The routes refused because of a claim and not added since.
std::vector<netstack::Prefix> RefusedRoutes();
// Of those, the ones a release or replacement of claims let pass since the
// last call, each named once; a route refused again meanwhile is left out,
// and a claim that came since holds one back all the same when it is added.
std::vector<netstack::Prefix> TakeFreedRoutes();
// How many held addresses the guard has weighed against a route so far, in
// route adds, refusals, reservations and the judging again of refused
// routes: what a test counts to bound the work one change costs.
uint64_t AddressesWeighed();
// `hook` is told, with no lock of the guard held, after a release or
// replacement of claims let a refused route pass; it must only take leaf
// locks. Returns the id RemoveClaimsChangedHook takes; once that returned,
// the hook is not called again.
uint64_t AddClaimsChangedHook(std::function<void()> hook);
void RemoveClaimsChangedHook(uint64_t id);

// The end of a tunnel run: its routes went with the interface; its owners
// go too, all but the control server.
void ClearRunRoutesAndEndpoints();

}  // namespace korvel::engine::internal::network
