#include "engine/peers/site_paths.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

#include "engine/internal/network/route_guard.h"
#include "lib/netstack/address.h"

namespace korvel::engine::peers {
namespace {

namespace network = internal::network;

wireguard::Endpoint At(const char* text) { return *wireguard::Endpoint::Parse(text); }

SiteConfig Site() {
  SiteConfig site;
  site.site_id = 7;
  site.public_key = "mT2AQpxWSIiT7gt0B8SO37tq0DXtONUoqg3Gv5uIhVI=";
  site.endpoint = "203.0.113.7:51830";
  site.relay_endpoint = "198.51.100.1";
  site.local_endpoints = {"192.168.1.7:51830", "lan.site.test:51830"};
  return site;
}

class SitePathsTest : public ::testing::Test {
 protected:
  void TearDown() override { network::ClearRunRoutesAndEndpoints(); }
  // Whether the hook moves the peer (as a device whose move always lands).
  bool Follows(const wireguard::PublicKey& peer, const char* from) {
    bool moved = false;
    paths_.RoamTo(peer, At(from), [&] { return moved = true; });
    return moved;
  }
  wireguard::PublicKey key_ = *DeviceKey(Site().public_key);
  SitePaths paths_;
};

TEST_F(SitePathsTest, PathsOfASiteAreItsLiteralEndpointsAndThePathItsTextChooses) {
  SiteConfig site = Site();
  KnownPaths direct = PathsOf(site, false);
  EXPECT_EQ(direct.site_id, 7);
  EXPECT_EQ(direct.in_use, PathInUse::kDirect);
  EXPECT_EQ(direct.home, At("203.0.113.7:51830"));
  EXPECT_EQ(direct.known, (std::vector{At("198.51.100.1:21820"), At("192.168.1.7:51830")}));
  EXPECT_EQ(PathsOf(site, true).in_use, PathInUse::kRelay);
  site.path.ToLocal("192.168.1.7:51830");
  EXPECT_EQ(PathsOf(site, true).in_use, PathInUse::kLocal);
  site.path.LeaveLocal();
  site.relay_endpoint.clear();
  EXPECT_EQ(PathsOf(site, true).in_use, PathInUse::kDirect) << "no relay to take";
}

// The site's relay and LAN paths are the manager's to choose; from the
// direct path the site is followed, once claimed, to a source that is none
// of its paths and to another address of its endpoint, and its endpoint
// brings the peer home from there, holding no roam.
TEST_F(SitePathsTest, OnlyANewSourceOrAnAddressOfItsEndpointOnTheDirectPathMovesThePeer) {
  struct Case {
    const char* what;
    bool relayed;
    const char* local;  // the LAN endpoint in use, or empty
    const char* from;
    bool follows;
    bool roams = follows;  // held as the site's roam once followed
  };
  const Case cases[] = {
      {"direct, from its LAN endpoint", false, "", "192.168.1.7:51830", false},
      {"direct, from its relay", false, "", "198.51.100.1:21820", false},
      {"direct, from a new port of its address", false, "", "203.0.113.7:40000", true},
      {"direct, from a new address", false, "", "203.0.113.99:51830", true},
      {"direct, away, from its endpoint", false, "", "203.0.113.7:51830", true, false},
      {"direct, from another answer of its endpoint's name", false, "", "203.0.113.8:51830", true},
      {"direct, from its earlier home", false, "", "203.0.113.6:51830", true},
      {"direct, from an answer of its relay's name", false, "", "198.51.100.2:21820", false},
      {"relayed, from its endpoint", true, "", "203.0.113.7:51830", false},
      {"relayed, from another answer of its endpoint's name", true, "", "203.0.113.8:51830", false},
      {"relayed, from a new address", true, "", "203.0.113.99:51830", false},
      {"on its LAN, from its endpoint", false, "192.168.1.7:51830", "203.0.113.7:51830", false},
      {"on its LAN, from its relay", true, "192.168.1.7:51830", "198.51.100.1:21820", false},
      {"on its LAN, from a new address", false, "192.168.1.7:51830", "203.0.113.99:51830", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    network::ClearRunRoutesAndEndpoints();
    SiteConfig site = Site();
    site.path.Wrote(PathInUse::kDirect, "203.0.113.6:51830");
    site.path.Wrote(PathInUse::kDirect, "203.0.113.7:51830");
    site.path.Answered(PathInUse::kDirect, "203.0.113.8:51830");
    site.path.Answered(PathInUse::kRelay, "198.51.100.2:21820");
    site.path.ToLocal(c.local);
    paths_.Set(key_, PathsOf(site, c.relayed));
    EXPECT_EQ(Follows(key_, c.from), c.follows);
    const network::EndpointClaims claims = network::ClaimsOf("site 7 ");
    auto roamed = claims.find("site 7 roamed endpoint");
    if (c.roams) {
      ASSERT_NE(roamed, claims.end());
      const std::vector<network::HeldAddress> held = {{*network::EndpointLiteral(c.from), std::nullopt, true, true}};
      EXPECT_EQ(roamed->second.addresses, held);
      // Held as a roam: it refuses no route, and a route that would take it
      // in names it, for the peer to go back first.
      const netstack::Prefix host(*network::EndpointLiteral(c.from), 32);
      EXPECT_FALSE(network::TunnelRouteRefusal(host));
      EXPECT_EQ(network::ReserveRoutes({host.ToString()}).Roams(), std::vector<std::string>{"site 7 roamed endpoint"});
    } else {
      EXPECT_EQ(roamed, claims.end());
    }
  }
}

TEST_F(SitePathsTest, APeerOfNoSiteRoamsAndARemovedSiteIsNoLongerHeld) {
  wireguard::PublicKey other = key_;
  other[0] ^= 1;
  EXPECT_TRUE(Follows(other, "203.0.113.50:51820"));
  SiteConfig site = Site();
  paths_.Set(key_, PathsOf(site, true));
  EXPECT_FALSE(Follows(key_, "203.0.113.7:51830"));
  paths_.Remove(key_);
  EXPECT_TRUE(Follows(key_, "203.0.113.7:51830"));
}

TEST_F(SitePathsTest, RoamsAreHandedOverLatestPerSite) {
  paths_.Set(key_, PathsOf(Site(), false));
  wireguard::PublicKey other = key_;
  other[0] ^= 1;
  ASSERT_TRUE(Follows(other, "203.0.113.50:51820"));  // no site's: nothing to record
  ASSERT_TRUE(Follows(key_, "203.0.113.98:51830"));
  ASSERT_TRUE(Follows(key_, "203.0.113.99:51830"));
  std::stop_source stop;
  std::vector<SitePaths::Roam> roams = paths_.WaitForRoams(stop.get_token());
  ASSERT_EQ(roams.size(), 1u);
  EXPECT_EQ(roams[0].site_id, 7);
  EXPECT_EQ(roams[0].to, At("203.0.113.99:51830"));
  EXPECT_FALSE(roams[0].home);
  // And back: the way home is handed over as such.
  ASSERT_TRUE(Follows(key_, "203.0.113.7:51830"));
  roams = paths_.WaitForRoams(stop.get_token());
  ASSERT_EQ(roams.size(), 1u);
  EXPECT_EQ(roams[0].to, At("203.0.113.7:51830"));
  EXPECT_TRUE(roams[0].home);
  EXPECT_FALSE(roams[0].own);
  // To another answer of its endpoint's name, the site's own, and home again.
  SiteConfig answered = Site();
  answered.path.Answered(PathInUse::kDirect, "203.0.113.8:51830");
  paths_.Set(key_, PathsOf(answered, false));
  ASSERT_TRUE(Follows(key_, "203.0.113.8:51830"));
  roams = paths_.WaitForRoams(stop.get_token());
  ASSERT_EQ(roams.size(), 1u);
  EXPECT_EQ(roams[0].to, At("203.0.113.8:51830"));
  EXPECT_FALSE(roams[0].home);
  EXPECT_TRUE(roams[0].own);
  ASSERT_TRUE(Follows(key_, "203.0.113.7:51830"));
  roams = paths_.WaitForRoams(stop.get_token());
  ASSERT_EQ(roams.size(), 1u);
  EXPECT_TRUE(roams[0].home);
  EXPECT_FALSE(roams[0].own);
  // Nothing more: the wait ends only when stopped.
  std::jthread stopper([&] { stop.request_stop(); });
  EXPECT_TRUE(paths_.WaitForRoams(stop.get_token()).empty());
}

// The addresses of an endpoint the server replaced (the home the device
// had, and an earlier home of the same endpoint) move nothing while
// datagrams of the old path may still be in flight, and are forgotten then:
// a site that comes back there later is followed.
TEST_F(SitePathsTest, AReplacedEndpointMovesNothingForAWhileOnly) {
  for (const auto& [replaced_ago, follows] : {std::pair{std::chrono::seconds(0), false},
                                               std::pair{2 * PathState::kRetiredFor, true}}) {
    SCOPED_TRACE(replaced_ago.count());
    network::ClearRunRoutesAndEndpoints();
    SiteConfig site = Site();
    site.path.Wrote(PathInUse::kDirect, "203.0.113.6:51830");
    site.path.Wrote(PathInUse::kDirect, "203.0.113.7:51830");
    site.endpoint = "203.0.113.8:51830";
    site.path.ServerChanged({.endpoint = true}, PathState::Clock::now() - replaced_ago);
    site.path.Wrote(PathInUse::kDirect, "203.0.113.8:51830");
    paths_.Set(key_, PathsOf(site, false));
    for (const char* from : {"203.0.113.6:51830", "203.0.113.7:51830"}) {
      EXPECT_EQ(Follows(key_, from), follows) << from;
    }
  }
}

// Each transition of a site's path, and what it leaves of the others.
TEST(PathStateTest, TransitionsLeaveWhatTheyShould) {
  PathState path;
  path.Wrote(PathInUse::kDirect, "203.0.113.7:51830");
  path.Roamed("203.0.113.99:51830");
  EXPECT_EQ(path.roamed(), "203.0.113.99:51830");
  path.ServerChanged({.relay = true});
  EXPECT_EQ(path.roamed(), "203.0.113.99:51830") << "a new relay leaves the roam";
  path.CameHome();
  EXPECT_EQ(path.roamed(), "");
  EXPECT_EQ(path.home(), "203.0.113.7:51830");

  path.Roamed("203.0.113.99:51830");
  path.ToRelay("198.51.100.1:21820");
  EXPECT_EQ(path.roamed(), "") << "a relay switch leaves the roam";
  EXPECT_EQ(path.relayed(), "198.51.100.1:21820");
  path.ToDirect("203.0.113.7:51830");
  EXPECT_EQ(path.relayed(), "");
  path.ToLocal("192.168.1.7:51830");
  EXPECT_EQ(path.local(), "192.168.1.7:51830");
  path.LeaveLocal();
  EXPECT_EQ(path.local(), "");

  // A new home keeps the earlier one as the site's.
  path.Wrote(PathInUse::kDirect, "203.0.113.70:51830");
  EXPECT_EQ(path.home(), "203.0.113.70:51830");
  EXPECT_EQ(path.answers(), (std::vector<PathState::Answer>{{PathInUse::kDirect, "203.0.113.7:51830"}}));
  path.Wrote(PathInUse::kDirect, "203.0.113.7:51830");
  EXPECT_EQ(path.answers(), (std::vector<PathState::Answer>{{PathInUse::kDirect, "203.0.113.70:51830"}}));

  // A name's other answers are the site's, a bounded number of them, and
  // go with the endpoint they answered.
  for (int i = 0; i < 40; ++i) path.Answered(PathInUse::kDirect, fmt::format("198.51.101.{}:51830", i));
  path.Answered(PathInUse::kRelay, "198.51.102.1:21820");
  EXPECT_EQ(path.answers().size(), PathState::kMaxAnswers);
  path.Roamed("203.0.113.99:51830");
  path.ServerChanged({.endpoint = true});
  EXPECT_EQ(path.roamed(), "") << "a new endpoint leaves the roam";
  EXPECT_EQ(path.home(), "");
  const std::vector<PathState::Answer> kept = {{PathInUse::kRelay, "198.51.102.1:21820"}};
  EXPECT_EQ(path.answers(), kept);
  EXPECT_LE(path.retired().size(), PathState::kMaxAnswers);
}

}  // namespace
}  // namespace korvel::engine::peers
