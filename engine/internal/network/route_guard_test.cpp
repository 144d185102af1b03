#include "engine/internal/network/route_guard.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "engine/internal/network/interface.h"
#include "engine/internal/network/settings.h"
#include "tests/fixtures/netns/netns.h"
#include "tests/fixtures/procinfo/cpu_time.h"

namespace korvel::engine::internal::network {
namespace {

using netstack::Address;
using netstack::Prefix;

Address A(const char* text) { return *Address::Parse(text); }
Prefix P(const char* text) { return *Prefix::Parse(text); }

// Records the route as the kernel step would, without a kernel.
Status AddRoute(const char* prefix) {
  return GuardedRouteAdd(P(prefix), 0, [] { return Status{}; });
}

class RouteGuardTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    ClearRunRoutesAndEndpoints();
    ReleaseEndpoints(std::string(kControlServerOwner));
  }
};

TEST_F(RouteGuardTest, ARouteIsJudgedAsTheRangeItCovers) {
  ASSERT_TRUE(UseEndpoints(SiteEndpointOwner(7, "endpoint"), {A("198.51.100.7")}));
  ASSERT_TRUE(UseEndpoints(SiteEndpointOwner(8, "relayEndpoint"), {A("2001:db8::5")}));
  struct Case {
    const char* prefix;
    bool refused;
  };
  for (const Case& c : std::vector<Case>{
           {"198.51.100.0/24", true},
           {"198.51.100.5/24", true},  // host bits set: still the range that holds .7
           {"198.51.100.7/32", true},
           {"198.51.0.0/16", true},
           {"128.0.0.0/1", true},
           {"198.51.100.8/29", false},
           {"198.51.101.0/24", false},
           {"2001:db8::/64", true},
           {"2001:db8:1::/48", false},
           {"127.0.0.0/8", true},  // not routable at all
           {"::ffff:198.51.100.0/120", true},  // mapped: the same range
           {"::ffff:198.51.101.0/120", false},
       }) {
    std::optional<std::string> refused = TunnelRouteRefusal(P(c.prefix));
    EXPECT_EQ(refused.has_value(), c.refused) << c.prefix << ": " << refused.value_or("");
  }
  Status added = AddRoute("198.51.100.0/24");
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().What(),
            "refusing the tunnel route 198.51.100.0/24: it holds 198.51.100.7, the address of the site 7 endpoint");
}

TEST_F(RouteGuardTest, AnAddressThatARouteHoldsIsNotTakenIntoUse) {
  bool kernel_called = false;
  ASSERT_TRUE(GuardedRouteAdd(P("203.0.113.0/24"), 0, [&] {
    kernel_called = true;
    return Status{};
  }));
  EXPECT_TRUE(kernel_called);
  const std::string owner = SiteEndpointOwner(3, "endpoint");
  ASSERT_TRUE(UseEndpoints(owner, {A("192.0.2.1")}));

  // The change is refused and the earlier address stays in use.
  Status moved = UseEndpoints(owner, {A("203.0.113.9")});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().What(), "the site 3 endpoint 203.0.113.9 lies in the tunnel route 203.0.113.0/24");
  EXPECT_TRUE(TunnelRouteRefusal(P("192.0.2.0/24")).has_value());
  EXPECT_EQ(EndpointRefusal(A("203.0.113.200")), "203.0.113.200 lies in the tunnel route 203.0.113.0/24");
  EXPECT_FALSE(EndpointRefusal(A("203.0.114.1")).has_value());

  // A refused route never reaches the kernel.
  kernel_called = false;
  EXPECT_FALSE(GuardedRouteAdd(P("192.0.2.0/25"), 0, [&] {
    kernel_called = true;
    return Status{};
  }));
  EXPECT_FALSE(kernel_called);

  // A removed route lets the address in.
  ForgetRoute(P("203.0.113.0/24"));
  EXPECT_TRUE(UseEndpoints(owner, {A("203.0.113.9")}));
}

TEST_F(RouteGuardTest, ReleasingASiteFreesOnlyItsAddresses) {
  ASSERT_TRUE(UseEndpoints(SiteEndpointOwner(7, "endpoint"), {A("192.0.2.7")}));
  ASSERT_TRUE(UseEndpoints(SiteEndpointOwner(7, "localEndpoints"), {A("10.1.0.7"), A("10.2.0.7")}));
  ASSERT_TRUE(UseEndpoints(SiteEndpointOwner(70, "endpoint"), {A("192.0.2.70")}));
  ASSERT_TRUE(UseEndpoints(std::string(kControlServerOwner), {A("192.0.2.200")}));
  ReleaseEndpointsOf("site 7 ");
  EXPECT_FALSE(TunnelRouteRefusal(P("192.0.2.7/32")).has_value());
  EXPECT_FALSE(TunnelRouteRefusal(P("10.0.0.0/8")).has_value());
  EXPECT_TRUE(TunnelRouteRefusal(P("192.0.2.70/32")).has_value());

  // The end of a run keeps the control channel's address, which outlives it.
  ASSERT_TRUE(AddRoute("10.0.0.0/8"));
  ClearRunRoutesAndEndpoints();
  EXPECT_FALSE(TunnelRouteRefusal(P("192.0.2.70/32")).has_value());
  EXPECT_FALSE(EndpointRefusal(A("10.1.0.7")).has_value());
  EXPECT_EQ(TunnelRouteRefusal(P("192.0.2.0/24")), "it holds 192.0.2.200, the address of the control server");
}

// A mapped address is the IPv4 address the kernel sends to, whichever side
// names it mapped.
TEST_F(RouteGuardTest, MappedAddressesAreJudgedAsIPv4) {
  ASSERT_TRUE(UseEndpoints(SiteEndpointOwner(7, "endpoint"), {A("::ffff:198.51.100.7")}));
  EXPECT_EQ(TunnelRouteRefusal(P("198.51.100.0/24")),
            "it holds 198.51.100.7, the address of the site 7 endpoint");
  ASSERT_TRUE(AddRoute("::ffff:203.0.113.0/120"));
  EXPECT_EQ(EndpointRefusal(A("203.0.113.9")), "203.0.113.9 lies in the tunnel route 203.0.113.0/24");
  EXPECT_EQ(EndpointRefusal(A("::ffff:203.0.113.9")), "203.0.113.9 lies in the tunnel route 203.0.113.0/24");
  EXPECT_FALSE(UseEndpoints(SiteEndpointOwner(8, "endpoint"), {A("::ffff:203.0.113.9")}));
}

// A change that failed puts back what the device still sends to, even where
// a route came in meanwhile, and what a switch claimed meanwhile stays.
TEST_F(RouteGuardTest, RestoredClaimsCoverTheOldAndTheNew) {
  ASSERT_TRUE(UseEndpoints(SiteEndpointOwner(7, "endpoint"), {A("198.51.100.7")}));
  ASSERT_TRUE(UseEndpoints(SiteEndpointOwner(7, "relayEndpoint"), {A("198.51.100.8")}));
  ASSERT_TRUE(UseEndpoints(SiteEndpointOwner(70, "endpoint"), {A("192.0.2.70")}));
  const EndpointClaims before = ClaimsOf("site 7 ");
  ASSERT_EQ(before.size(), 2u);
  ReleaseEndpoints(SiteEndpointOwner(7, "endpoint"));
  ASSERT_TRUE(AddRoute("198.51.100.0/29"));
  ASSERT_TRUE(UseEndpoints(SiteEndpointOwner(7, "relayEndpoint"), {A("198.51.100.9")}));
  RestoreClaimsOf("site 7 ", before);
  for (const char* held : {"198.51.100.7/32", "198.51.100.8/32", "198.51.100.9/32", "192.0.2.70/32"}) {
    EXPECT_TRUE(TunnelRouteRefusal(P(held)).has_value()) << held;
  }
  EXPECT_FALSE(TunnelRouteRefusal(P("198.51.100.10/32")).has_value());
}

// A roam is held but yields: no route is refused for it, a route that would
// take it in names it while reserved, and no roam enters a reserved or an
// added route. It is held only once the peer moved, and goes only once the
// peer left it.
TEST_F(RouteGuardTest, ARoamYieldsToEveryRouteAndNoneEntersOne) {
  const std::string roam = SiteEndpointOwner(7, "roamed endpoint");
  const std::string other = SiteEndpointOwner(9, "roamed endpoint");
  int moves = 0;
  const auto moved = [&] { return ++moves, true; };
  const auto overtaken = [&] { return ++moves, false; };
  const auto followed = [](const Result<bool>& result) { return result && *result; };
  Result<bool> dropped = FollowRoam(roam, A("198.51.100.97"), true, overtaken);
  EXPECT_TRUE(dropped && !*dropped);
  EXPECT_FALSE(ClaimsOf("site 7 ").contains(roam)) << "an overtaken roam holds nothing";
  ASSERT_TRUE(followed(FollowRoam(roam, A("198.51.100.99"), true, moved)));
  ASSERT_TRUE(UseEndpoints(SiteEndpointOwner(8, "endpoint"), {A("198.51.100.8")}));
  EXPECT_FALSE(TunnelRouteRefusal(P("198.51.100.96/30")).has_value());
  EXPECT_EQ(TunnelRouteRefusal(P("198.51.100.0/24")), "it holds 198.51.100.8, the address of the site 8 endpoint");
  {
    RouteReservation reserved = ReserveRoutes({"198.51.100.96/30", "192.0.2.0/24"});
    EXPECT_EQ(reserved.Roams(), std::vector<std::string>{roam});
    Result<bool> entered = FollowRoam(other, A("198.51.100.98"), true, moved);
    ASSERT_FALSE(entered);
    EXPECT_EQ(entered.error().What(), "the site 9 roamed endpoint 198.51.100.98 lies in the tunnel route 198.51.100.96/30");
    ASSERT_TRUE(AddRoute("198.51.100.96/30"));
  }
  EXPECT_FALSE(FollowRoam(other, A("198.51.100.98"), true, moved));
  EXPECT_EQ(moves, 2) << "a refused roam never moves the peer";
  EXPECT_TRUE(followed(FollowRoam(other, A("192.0.2.9"), true, moved))) << "reservation released";
  EXPECT_EQ(ReserveRoutes({"198.51.0.0/16"}).Roams(), std::vector<std::string>{roam});
  // Back on an endpoint held elsewhere: no roam is held for it.
  EXPECT_TRUE(followed(FollowRoam(other, A("192.0.2.10"), false, moved)));
  EXPECT_FALSE(ClaimsOf("site 9 ").contains(other));

  // Released only once the peer no longer sends there.
  ReleaseRoamUnless(roam, [](const netstack::Address& held) { return held == A("198.51.100.99"); });
  EXPECT_TRUE(ClaimsOf("site 7 ").contains(roam));
  ReleaseRoamUnless(roam, [](const netstack::Address& held) { return held == A("198.51.100.97"); });
  EXPECT_FALSE(ClaimsOf("site 7 ").contains(roam));
  // Never an owner's claim that is no roam.
  ReleaseRoamUnless(SiteEndpointOwner(8, "endpoint"), [](const netstack::Address&) { return false; });
  EXPECT_TRUE(ClaimsOf("site 8 ").contains(SiteEndpointOwner(8, "endpoint")));
}

// A roam its peer could not leave is held: it refuses the routes that would
// take it in, which no reservation names for a way back, until the peer
// moves off it, home or elsewhere; a restore of claims taken meanwhile
// leaves it as the moves made it.
TEST_F(RouteGuardTest, AHeldRoamRefusesRoutesUntilItsPeerMovesOff) {
  const std::string roam = SiteEndpointOwner(7, "roamed endpoint");
  const auto moved = [] { return true; };
  auto told = std::make_shared<int>(0);
  const uint64_t hook = AddClaimsChangedHook([told] { ++*told; });
  for (const bool home : {true, false}) {
    SCOPED_TRACE(home ? "home" : "elsewhere");
    ASSERT_TRUE(FollowRoam(roam, A("198.51.100.99"), true, moved));
    HoldRoam(roam);
    const EndpointClaims held = ClaimsOf("site 7 ");
    EXPECT_EQ(TunnelRouteRefusal(P("198.51.100.96/30")),
              "it holds 198.51.100.99, the address of the site 7 roamed endpoint");
    EXPECT_TRUE(ReserveRoutes({"198.51.100.96/30"}).Roams().empty());
    EXPECT_FALSE(AddRoute("198.51.100.96/30"));
    ReleaseRoamUnless(roam, [](const Address& at) { return at == A("198.51.100.99"); });
    EXPECT_TRUE(TakeFreedRoutes().empty()) << "released while the peer still sends there";

    const int before = *told;
    if (home) {
      ASSERT_TRUE(FollowRoam(roam, A("192.0.2.7"), false, moved));
    } else {
      ReleaseRoamUnless(roam, [](const Address&) { return false; });
    }
    EXPECT_EQ(*told, before + 1);
    EXPECT_EQ(TakeFreedRoutes(), std::vector<Prefix>{P("198.51.100.96/30")});
    RestoreClaimsOf("site 7 ", held);
    EXPECT_FALSE(ClaimsOf("site 7 ").contains(roam)) << "a restore brought the roam back";
    ASSERT_TRUE(AddRoute("198.51.100.96/30"));
    ForgetRoute(P("198.51.100.96/30"));
  }
  RemoveClaimsChangedHook(hook);
}

// A route refused because of a claim is kept to be judged again: the hooks
// hear of every release or replacement that would let it pass now, and of
// nothing else; an added or removed route is no longer kept.
TEST_F(RouteGuardTest, ARefusedRouteIsKeptAndTheHooksHearWhenItWouldPass) {
  // Shared: a failed assertion leaves the hook behind.
  auto told = std::make_shared<int>(0);
  const uint64_t hook = AddClaimsChangedHook([told] { ++*told; });
  const std::string owner = SiteEndpointOwner(7, "endpoint");
  ASSERT_TRUE(UseEndpoints(owner, {A("198.51.100.7")}));
  ASSERT_TRUE(UseEndpoints(SiteEndpointOwner(8, "endpoint"), {A("198.51.100.8")}));
  EXPECT_FALSE(AddRoute("198.51.100.0/28"));
  EXPECT_FALSE(AddRoute("127.0.0.0/8"));  // never routable: not kept
  EXPECT_EQ(RefusedRoutes(), std::vector<Prefix>{P("198.51.100.0/28")});

  ASSERT_TRUE(UseEndpoints(owner, {A("198.51.100.6")}));  // still held
  ReleaseEndpoints(SiteEndpointOwner(9, "endpoint"));      // nobody's
  EXPECT_EQ(*told, 0);
  ReleaseEndpoints(owner);
  EXPECT_EQ(*told, 0) << "site 8 still holds it";
  ASSERT_TRUE(UseEndpoints(SiteEndpointOwner(8, "endpoint"), {A("192.0.2.8")}));
  EXPECT_EQ(*told, 1);
  // Passed the guard, a kernel that fails the add keeps it no longer.
  EXPECT_FALSE(GuardedRouteAdd(P("198.51.100.0/28"), 0, []() -> Status { return Failf("no such device"); }));
  EXPECT_TRUE(RefusedRoutes().empty());
  ASSERT_TRUE(AddRoute("198.51.100.0/28"));
  EXPECT_TRUE(RefusedRoutes().empty());

  ASSERT_TRUE(UseEndpoints(owner, {A("203.0.113.7")}));
  EXPECT_FALSE(AddRoute("203.0.113.0/24"));
  ForgetRoute(P("203.0.113.0/24"));
  EXPECT_TRUE(RefusedRoutes().empty());
  EXPECT_FALSE(AddRoute("203.0.113.0/24"));
  EXPECT_TRUE(ForgetRefusedRoute(P("203.0.113.0/24")));
  EXPECT_FALSE(ForgetRefusedRoute(P("198.51.100.0/28"))) << "added, not refused";

  RemoveClaimsChangedHook(hook);
  EXPECT_FALSE(AddRoute("203.0.113.0/24"));
  ReleaseEndpoints(owner);
  EXPECT_EQ(*told, 1);
}

// Sites whose subnets hold their own endpoints (each the 17 prefixes /16 to
// /32 of its endpoint, all refused, correctly): a route add weighs only the
// claims in its range, and a claim change judges again only the refused
// routes that hold an address it released or replaced, so neither passes
// over every claim and every refused route. Counted as the addresses
// weighed, which follow the work, not the machine; the CPU time of a change
// is bounded too, at about a hundred times what it takes here under the
// sanitizers (a pass over them all took seconds).
TEST_F(RouteGuardTest, AClaimChangeWeighsOnlyTheRefusedRoutesThatHoldWhatItReleased) {
  constexpr int kSites = 2000;
  constexpr int kRoutesEach = 17;
  const auto endpoint = [](int n) { return A(fmt::format("{}.{}.7.9", 20 + n / 250, n % 250).c_str()); };
  const auto owner = [](int n) { return SiteEndpointOwner(n, "endpoint"); };
  const auto route_all = [&](int n) {
    int added = 0;
    for (int bits = 16; bits <= 32; ++bits) {
      added += GuardedRouteAdd(Prefix(endpoint(n), bits), 0, [] { return Status{}; }).has_value();
    }
    return added;
  };
  auto told = std::make_shared<int>(0);
  const uint64_t hook = AddClaimsChangedHook([told] { ++*told; });
  for (int n = 0; n < kSites; ++n) ASSERT_TRUE(UseEndpoints(owner(n), {endpoint(n)}));
  const uint64_t before_routes = AddressesWeighed();
  for (int n = 0; n < kSites; ++n) ASSERT_EQ(route_all(n), 0) << "site " << n;
  ASSERT_EQ(RefusedRoutes().size(), size_t{kSites * kRoutesEach});
  EXPECT_LE(AddressesWeighed() - before_routes, uint64_t{2 * kSites * kRoutesEach})
      << "route adds weighed claims outside their range";

  struct Change {
    const char* what;
    std::function<void()> make;
    int lets_pass;  // how many sites' routes it lets pass
  };
  const auto follow = [] { return true; };
  for (const Change& change : std::vector<Change>{
           {"a new owner's claim", [&] { ASSERT_TRUE(UseEndpoints(owner(kSites), {A("192.0.2.1")})); }, 0},
           {"a claim replaced by the same", [&] { ASSERT_TRUE(UseEndpoints(owner(1), {endpoint(1)})); }, 0},
           {"a claim replaced elsewhere", [&] { ASSERT_TRUE(UseEndpoints(owner(2), {A("192.0.2.2")})); }, 1},
           {"a claim released", [&] { ReleaseEndpoints(owner(3)); }, 1},
           {"a site's claims released", [&] { ReleaseEndpointsOf("site 4 "); }, 1},
           {"a roam followed", [&] { ASSERT_TRUE(FollowRoam(SiteEndpointOwner(5, "roamed endpoint"), A("192.0.2.5"), true, follow)); }, 0},
           {"a roam followed on", [&] { ASSERT_TRUE(FollowRoam(SiteEndpointOwner(5, "roamed endpoint"), A("192.0.2.6"), true, follow)); }, 0},
       }) {
    const uint64_t weighed = AddressesWeighed();
    const int told_before = *told;
    const auto took = korvel::testing::ThreadCpuTimeOf(change.make);
    EXPECT_LE(AddressesWeighed() - weighed, uint64_t{2 * kRoutesEach}) << change.what;
    EXPECT_EQ(*told - told_before, change.lets_pass) << change.what;
    EXPECT_LT(took, std::chrono::milliseconds(50))
        << change.what << ": " << std::chrono::duration_cast<std::chrono::microseconds>(took).count() << " us of CPU";
  }
  RemoveClaimsChangedHook(hook);
  for (int n : {2, 3, 4}) EXPECT_EQ(route_all(n), kRoutesEach) << "site " << n << "'s routes pass now";
  EXPECT_EQ(route_all(1), 0);
  EXPECT_EQ(TunnelRouteRefusal(Prefix(endpoint(1), 16)), "it holds 20.1.7.9, the address of the site 1 endpoint");
}

// A refused route is freed by the release or replacement of the last claim
// in its range that holds it, and named once to be added: a roam in it holds
// nothing, another owner's address holds it, and the refusal names the
// lowest address that holds it, whichever claims came and went.
TEST_F(RouteGuardTest, ARefusedRouteIsFreedOnceNoClaimInItsRangeHoldsIt) {
  const std::string first = SiteEndpointOwner(7, "endpoint");
  const std::string second = SiteEndpointOwner(8, "relayEndpoint");
  ASSERT_TRUE(UseEndpoints(second, {A("198.51.100.9")}));
  ASSERT_TRUE(UseEndpoints(first, {A("198.51.100.7"), A("::ffff:198.51.100.1")}));
  ASSERT_TRUE(FollowRoam(SiteEndpointOwner(9, "roamed endpoint"), A("198.51.100.12"), true, [] { return true; }));
  Status wide = AddRoute("198.51.100.0/24");
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().What(),
            "refusing the tunnel route 198.51.100.0/24: it holds 198.51.100.1, the address of the site 7 endpoint");
  EXPECT_FALSE(AddRoute("198.51.100.8/30"));
  EXPECT_TRUE(AddRoute("198.51.100.12/30")) << "a roam refuses no route";
  ASSERT_EQ(RefusedRoutes(), (std::vector<Prefix>{P("198.51.100.0/24"), P("198.51.100.8/30")}));

  ASSERT_TRUE(UseEndpoints(first, {A("198.51.100.7")}));
  EXPECT_TRUE(TakeFreedRoutes().empty()) << "198.51.100.7 is held still";
  ReleaseEndpoints(first);
  EXPECT_TRUE(TakeFreedRoutes().empty()) << "198.51.100.9 of the site 8 relayEndpoint holds both";
  EXPECT_EQ(TunnelRouteRefusal(P("198.51.100.0/24")), "it holds 198.51.100.9, the address of the site 8 relayEndpoint");
  ASSERT_TRUE(UseEndpoints(second, {A("192.0.2.9")}));
  EXPECT_EQ(TakeFreedRoutes(), (std::vector<Prefix>{P("198.51.100.0/24"), P("198.51.100.8/30")}));
  EXPECT_TRUE(TakeFreedRoutes().empty()) << "named once";
  EXPECT_EQ(RefusedRoutes().size(), 2u) << "refused until added";

  // A claim that came since holds them back when they are added, and they
  // are freed again once it goes.
  ASSERT_TRUE(UseEndpoints(first, {A("198.51.100.10")}));
  EXPECT_FALSE(AddRoute("198.51.100.8/30"));
  EXPECT_FALSE(AddRoute("198.51.100.0/24"));
  ReleaseEndpoints(first);
  EXPECT_EQ(TakeFreedRoutes(), (std::vector<Prefix>{P("198.51.100.0/24"), P("198.51.100.8/30")}));
  ASSERT_TRUE(AddRoute("198.51.100.8/30"));
  ASSERT_TRUE(AddRoute("198.51.100.0/24"));
  EXPECT_TRUE(RefusedRoutes().empty());

  // Freed and refused again before it was taken: not named.
  ASSERT_TRUE(UseEndpoints(first, {A("203.0.113.7")}));
  EXPECT_FALSE(AddRoute("203.0.113.0/24"));
  ReleaseEndpoints(first);
  ASSERT_TRUE(UseEndpoints(first, {A("203.0.113.8")}));
  EXPECT_FALSE(AddRoute("203.0.113.0/24"));
  EXPECT_TRUE(TakeFreedRoutes().empty());
}

// Every datagram of a rapid test is checked against the routes, and every
// route against the addresses in use: with a route and an endpoint per site
// of a large organisation neither check may pass over all of them. Of nested
// routes the widest is named, of addresses the lowest, in either family.
// The cost is the CPU time of as many checks with a sixteenth of the routes
// and endpoints as with all of them: a pass over them makes it about sixteen
// times as much, a lookup barely more.
TEST_F(RouteGuardTest, AnAddressIsJudgedAgainstThousandsOfRoutesAtOnce) {
  constexpr int kRoutes = 20000;
  constexpr int kFew = kRoutes / 16;
  constexpr int kChecks = 2000;
  const auto add_sites = [](int from, int to) {
    for (int n = from; n < to; ++n) {
      ASSERT_TRUE(AddRoute(fmt::format("10.{}.{}.0/24", n / 256, n % 256).c_str()));
      ASSERT_TRUE(UseEndpoints(SiteEndpointOwner(n, "endpoint"), {A(fmt::format("10.100.{}.{}", n / 256, n % 256).c_str())}));
    }
  };
  // Each check an address that one of the routes holds, and a new route that
  // holds no endpoint (in 172.<net>.0.0/16).
  const auto check = [&](int routes, int net) {
    int refused = 0;
    int added = 0;
    const auto took = korvel::testing::ThreadCpuTimeOf([&] {
      for (int i = 0; i < kChecks; ++i) {
        const int n = i * routes / kChecks;
        refused += EndpointRefusal(A(fmt::format("10.{}.{}.1", n / 256, n % 256).c_str())).has_value();
        added += AddRoute(fmt::format("172.{}.{}.{}/32", net, i / 256, i % 256).c_str()).has_value();
      }
    });
    EXPECT_EQ(refused, kChecks);
    EXPECT_EQ(added, kChecks);
    return took;
  };
  add_sites(0, kFew);
  const auto few_took = check(kFew, 16);
  add_sites(kFew, kRoutes);
  ASSERT_TRUE(AddRoute("10.78.0.0/16"));
  ASSERT_TRUE(AddRoute("fd00:1::/64"));
  ASSERT_TRUE(AddRoute("fd00::/16"));
  EXPECT_EQ(EndpointRefusal(A("10.0.1.9")), "10.0.1.9 lies in the tunnel route 10.0.1.0/24");
  EXPECT_EQ(EndpointRefusal(A("10.78.3.1")), "10.78.3.1 lies in the tunnel route 10.78.0.0/16");
  EXPECT_EQ(EndpointRefusal(A("10.78.200.1")), "10.78.200.1 lies in the tunnel route 10.78.0.0/16");
  EXPECT_EQ(EndpointRefusal(A("fd00:1::7")), "fd00:1::7 lies in the tunnel route fd00::/16");
  EXPECT_FALSE(EndpointRefusal(A("10.79.0.1")).has_value());
  EXPECT_EQ(EndpointRefusal(A("::ffff:10.0.1.9")), "10.0.1.9 lies in the tunnel route 10.0.1.0/24");
  EXPECT_FALSE(UseEndpoints(SiteEndpointOwner(1, "endpoint"), {A("10.3.4.5")}));
  const auto all_took = check(kRoutes, 17);
  EXPECT_EQ(TunnelRouteRefusal(P("10.100.0.0/16")), "it holds 10.100.0.0, the address of the site 0 endpoint");
  EXPECT_EQ(TunnelRouteRefusal(P("10.100.78.0/24")), "it holds 10.100.78.0, the address of the site 19968 endpoint");
  EXPECT_FALSE(TunnelRouteRefusal(P("10.100.78.64/26")).has_value());
  ReleaseEndpointsOf("site 19968 ");
  EXPECT_EQ(TunnelRouteRefusal(P("10.100.78.0/24")), "it holds 10.100.78.1, the address of the site 19969 endpoint");
  // Here 0.8 to 1.1; a pass over every route per check makes it about 16.
  const auto ms = [](std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  EXPECT_LT(korvel::testing::Growth(all_took, few_took), 4)
      << ms(few_took) << " ms of CPU for " << kChecks << " checks among " << kFew << " routes and endpoints, "
      << ms(all_took) << " ms among " << kRoutes;
}

TEST(EndpointLiteral, TakesTheHostOfEveryEndpointForm) {
  struct Case {
    const char* endpoint;
    std::optional<const char*> address;
  };
  for (const Case& c : std::vector<Case>{{"198.51.100.7", "198.51.100.7"},
                                         {"198.51.100.7:51820", "198.51.100.7"},
                                         {"[2001:db8::1]:51820", "2001:db8::1"},
                                         {"[2001:db8::1]", "2001:db8::1"},
                                         {"2001:db8::1", "2001:db8::1"},
                                         {"[::ffff:192.0.2.9]:51820", "192.0.2.9"},
                                         {"::ffff:192.0.2.9", "192.0.2.9"},
                                         {"site.example.test:51820", std::nullopt},
                                         {"site.example.test", std::nullopt},
                                         {"", std::nullopt}}) {
    std::optional<Address> got = EndpointLiteral(c.endpoint);
    ASSERT_EQ(got.has_value(), c.address.has_value()) << c.endpoint;
    if (got) {
      EXPECT_EQ(got->ToString(), *c.address) << c.endpoint;
    }
  }
}

// Path tests and hole punches go where the kernel sends them: a client on a
// LAN that a site publishes reaches it through its connected route, which
// wins over the tunnel's at metric 9999, and everything else inside a tunnel
// route would loop. Outside every route nothing leaves at all.
TEST(RouteGuardKernelTest, ASendIsJudgedByTheRouteTheKernelPicks) {
  if (auto reason = korvel::testing::NamespaceTestsUnavailable()) GTEST_SKIP() << *reason;
  korvel::testing::TestNamespace ns;
  ASSERT_TRUE(ns.ok());
  ASSERT_EQ(ns.Exec("ip link set lo up && ip tuntap add mode tun name ktun0 && "
                    "ip link add lan0 type veth peer name lan1 && ip addr add 192.168.1.2/24 dev lan0 && "
                    "ip link set lan1 up && ip link set lan0 up")
                .status,
            0);
  ClearNetworkSettings();
  SetPreferLocalRoutes(true);
  ASSERT_TRUE(ns.Run([] { return ConfigureInterface("ktun0", "198.18.0.5/32", 1420); }));
  for (const char* subnet : {"192.168.1.0/24", "203.0.113.0/24", "192.168.2.0/24"}) {
    ASSERT_TRUE(ns.Run([&] { return LinuxAddRoute(subnet, "", "ktun0"); })) << subnet;
  }
  struct Case {
    const char* address;
    bool refused;
  };
  for (const Case& c : std::vector<Case>{{"203.0.113.9", true},
                                         {"::ffff:203.0.113.9", true},
                                         {"192.168.2.5", true},
                                         {"192.168.1.5", false},  // the connected route wins
                                         {"127.0.0.1", false},
                                         {"198.51.100.1", false}}) {  // no route: nothing leaves
    std::optional<std::string> refused = ns.Run([&] { return SendRefusal(A(c.address)); });
    EXPECT_EQ(refused.has_value(), c.refused) << c.address << ": " << refused.value_or("");
  }
  EXPECT_EQ(ns.Run([] { return SendRefusal(A("203.0.113.9")); }),
            "203.0.113.9 is routed into the tunnel by 203.0.113.0/24");
  // The engine's own connections (token, exit-node pings) the same way.
  Status refused = ns.Run([] { return CheckDestination("203.0.113.9"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(), "not connecting to 203.0.113.9: 203.0.113.9 is routed into the tunnel by 203.0.113.0/24");
  EXPECT_TRUE(ns.Run([] { return CheckDestination("192.168.1.5"); }));
  EXPECT_TRUE(ns.Run([] { return CheckDestination("ctl.example.test"); }));

  // A LAN endpoint taken into use is held against a route that would win
  // the lookup, not against one that loses it.
  const std::string owner = SiteEndpointOwner(7, "active LAN endpoint");
  EXPECT_FALSE(ns.Run([&] { return UseLanEndpoint(owner, A("192.168.2.5")); }));
  ASSERT_TRUE(ns.Run([&] { return UseLanEndpoint(owner, A("192.168.1.5")); }));
  EXPECT_FALSE(ns.Run([] { return LinuxAddRoute("192.168.1.0/25", "", "ktun0"); }));
  EXPECT_TRUE(ns.Run([] { return LinuxAddRoute("192.168.0.0/16", "", "ktun0"); }));
  ReleaseEndpoints(owner);
  EXPECT_TRUE(ns.Run([] { return LinuxAddRoute("192.168.1.0/25", "", "ktun0"); }));

  ClearNetworkSettings();
  SetPreferLocalRoutes(false);
}

// The DNS servers the engine asks straight out, in a namespace whose LAN
// 10.20.0.0/24 (and 2001:db8:20::/64) holds the home router 10.20.0.1, which
// is also the default gateway. Tunnel routes at the kernel's default metric.
class RouteGuardDNSServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = korvel::testing::NamespaceTestsUnavailable()) GTEST_SKIP() << *reason;
    ASSERT_TRUE(ns_.ok());
    ASSERT_EQ(ns_.Exec("ip link set lo up && ip tuntap add mode tun name ktun0 && "
                       "ip link add lan0 type veth peer name lan1 && ip addr add 10.20.0.2/24 dev lan0 && "
                       "ip addr add 2001:db8:20::2/64 dev lan0 nodad && ip link set lan1 up && ip link set lan0 up && "
                       "ip route add default via 10.20.0.1 dev lan0")
                  .status,
              0);
    ClearNetworkSettings();
    ASSERT_TRUE(ns_.Run([] { return ConfigureInterface("ktun0", "198.18.0.5/32", 1420); }));
  }
  void TearDown() override {
    ClearNetworkSettings();
    ReleaseEndpoints(owner_);
  }

  std::vector<std::string> Claim(std::vector<std::string> servers) {
    return ns_.Run([&] { return ClaimServers(owner_, servers); });
  }

  korvel::testing::TestNamespace ns_;
  const std::string owner_{kDNSUpstreamOwner};
};

// Claimed before any route: a route is refused only where it would win the
// kernel's lookup for the server, so a resolver on the client's own LAN does
// not keep a site's wider subnet out, while one reached through the default
// gateway (or through nothing) does.
TEST_F(RouteGuardDNSServerTest, ARouteIsRefusedOnlyWhereItWouldWinTheServersLookup) {
  struct Case {
    const char* server;
    const char* route;
    bool refused;
  };
  for (const Case& c : std::vector<Case>{
           {"10.20.0.1:53", "10.0.0.0/8", false},  // the connected /24 wins
           {"10.20.0.1:53", "10.20.0.0/23", false},
           {"10.20.0.1:53", "10.20.0.0/24", true},  // a tie is not left to the metrics
           {"10.20.0.1:53", "10.20.0.0/30", true},
           {"10.20.0.1", "10.20.0.1/32", true},
           {"10.20.0.1:53", "10.21.0.0/16", false},  // does not hold it
           {"10.30.0.1:53", "10.0.0.0/8", true},     // through the default gateway
           {"10.30.0.1:53", "128.0.0.0/1", false},
           {"10.30.0.1:53", "0.0.0.0/1", true},
           {"127.0.0.53:53", "0.0.0.0/1", false},  // the host's own loopback route wins
           {"[2001:db8:20::1]:53", "2001:db8::/32", false},
           {"[2001:db8:20::1]:53", "2001:db8:20::/64", true},
           {"[2001:db8:99::1]:53", "2001:db8::/32", true},  // reached by no route: the tunnel would reach it
           {"[::ffff:10.20.0.1]:53", "10.0.0.0/8", false},
       }) {
    EXPECT_TRUE(Claim({c.server}).empty()) << c.server;
    std::optional<std::string> refused = TunnelRouteRefusal(P(c.route));
    EXPECT_EQ(refused.has_value(), c.refused) << c.server << " " << c.route << ": " << refused.value_or("");
  }
  ASSERT_TRUE(Claim({"10.20.0.1:53", "10.30.0.1:53"}).empty());
  EXPECT_EQ(TunnelRouteRefusal(P("10.0.0.0/8")), "it holds 10.30.0.1, the address of the DNS upstream");
  // A new list replaces the old; a name is nothing to hold.
  ASSERT_TRUE(Claim({"10.20.0.1:53", "dns.example.test:53"}).empty());
  EXPECT_FALSE(TunnelRouteRefusal(P("10.0.0.0/8")).has_value());

  // The kernel step itself, through the tunnel's link.
  EXPECT_TRUE(ns_.Run([] { return LinuxAddRoute("10.0.0.0/8", "", "ktun0"); }));
  Status captured = ns_.Run([] { return LinuxAddRoute("10.20.0.0/25", "", "ktun0"); });
  ASSERT_FALSE(captured);
  EXPECT_EQ(captured.error().What(),
            "refusing the tunnel route 10.20.0.0/25: it holds 10.20.0.1, the address of the DNS upstream");
}

// With the tunnel's route in place first, a server the kernel would send
// into it is left out of the claim and fails the check before each query;
// and a server claimed while its LAN was up fails it once the LAN is gone.
TEST_F(RouteGuardDNSServerTest, AQueryIsRefusedWhereTheKernelWouldSendItIntoTheTunnel) {
  ASSERT_TRUE(ns_.Run([] { return LinuxAddRoute("10.0.0.0/8", "", "ktun0"); }));
  EXPECT_EQ(Claim({"10.20.0.1:53", "10.30.0.1:53", "[2001:db8:20::1]:53", "dns.example.test"}),
            std::vector<std::string>{"the DNS upstream 10.30.0.1 is routed into the tunnel by 10.0.0.0/8"});
  struct Case {
    const char* server;
    std::optional<const char*> refusal;
  };
  for (const Case& c : std::vector<Case>{
           {"10.20.0.1:53", std::nullopt},
           {"10.20.0.1", std::nullopt},
           {"10.30.0.1:53", "not querying 10.30.0.1:53: 10.30.0.1 is routed into the tunnel by 10.0.0.0/8"},
           {"[::ffff:10.30.0.1]:53",
            "not querying [::ffff:10.30.0.1]:53: 10.30.0.1 is routed into the tunnel by 10.0.0.0/8"},
           {"192.0.2.53:53", std::nullopt},  // no tunnel route holds it
           {"dns.example.test:53", std::nullopt},
       }) {
    Status checked = ns_.Run([&] { return CheckDNSServer(c.server); });
    ASSERT_EQ(checked.has_value(), !c.refusal.has_value()) << c.server;
    if (c.refusal) {
      EXPECT_EQ(checked.error().What(), *c.refusal);
    }
  }
  ASSERT_EQ(ns_.Exec("ip addr del 10.20.0.2/24 dev lan0").status, 0);
  EXPECT_FALSE(ns_.Run([] { return CheckDNSServer("10.20.0.1:53"); }));
}

}  // namespace
}  // namespace korvel::engine::internal::network
