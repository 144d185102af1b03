// The peer manager's routes in the kernel: a TUN interface in a namespace of
// the test's own, read back with `ip -j route`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/api/api.h"
#include "engine/internal/network/interface.h"
#include "engine/internal/network/settings.h"
#include "engine/internal/util/dns_responder_test_support.h"
#include "engine/internal/util/key.h"
#include "engine/peers/peer_manager.h"
#include "engine/peers/peers_test_support.h"
#include "engine/peers/site_endpoints.h"
#include "engine/peers/wireguard_config.h"
#include "lib/json/json.h"
#include "tests/fixtures/netns/netns.h"
#include "tests/fixtures/wait/eventually.h"

namespace korvel::engine::peers {
namespace {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class PeerManagerRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = korvel::testing::NamespaceTestsUnavailable()) GTEST_SKIP() << *reason;
    ns_ = std::make_unique<korvel::testing::TestNamespace>();
    ASSERT_TRUE(ns_->ok());
    ASSERT_EQ(ns_->Exec("ip tuntap add mode tun name ktun0").status, 0);
    internal::network::ClearNetworkSettings();
    ASSERT_TRUE(ns_->Run([] { return internal::network::ConfigureInterface("ktun0", "198.18.0.5/32", 1420); }));
    manager_ = std::make_unique<PeerManager>(PeerManagerOptions{
        .device = wg_.shared(),
        .interface_name = "ktun0",
        .private_key = wireguard::PrivateKey::Generate(),
        .local_ip = "198.18.0.5",
        .status = std::make_shared<api::API>("", ""),
    });
  }
  void TearDown() override {
    internal::network::SetPreferLocalRoutes(false);
    internal::network::ClearNetworkSettings();
  }

  static SiteConfig Site(int64_t site_id, std::vector<std::string> subnets) {
    SiteConfig site;
    site.site_id = site_id;
    site.public_key = testing::NewSiteKey();
    site.server_ip = "198.18.128." + std::to_string(site_id);
    site.remote_subnets = std::move(subnets);
    return site;
  }

  template <class F>
  auto InNamespace(F&& fn) {
    return ns_->Run(std::forward<F>(fn));
  }

  // Destinations of the main table's routes through ktun0, less the kernel's own.
  std::vector<std::string> Routes() {
    auto listed = ns_->Exec("ip -j route show table main dev ktun0");
    EXPECT_EQ(listed.status, 0) << listed.output;
    std::vector<std::string> out;
    for (const auto& route : nlohmann::json::parse(listed.output.empty() ? "[]" : listed.output)) {
      if (route.value("protocol", "") != "kernel") out.push_back(route["dst"].get<std::string>());
    }
    return out;
  }

  // A manager whose roaming hooks' paths the test holds, its tasks started
  // in the namespace (they add routes).
  void StartWithPaths() {
    paths_ = std::make_shared<SitePaths>();
    manager_ = std::make_unique<PeerManager>(PeerManagerOptions{
        .device = wg_.shared(),
        .interface_name = "ktun0",
        .private_key = wireguard::PrivateKey::Generate(),
        .local_ip = "198.18.0.5",
        .status = status_,
        .site_paths = paths_,
    });
    InNamespace([&] { manager_->Start(); });
  }

  // What the device does on a datagram of the peer from `from`: asks the
  // hook, whose `follow` moves the endpoint as the device would (`overtaken`:
  // a write came since, and nothing moves). Whether the peer moved.
  bool Follows(const std::string& public_key, const std::string& from, bool overtaken = false) {
    const auto key = DeviceKey(public_key);
    const auto source = wireguard::Endpoint::Parse(from);
    EXPECT_TRUE(key && source) << from;
    if (!key || !source) return false;
    bool moved = false;
    InNamespace([&] {
      paths_->RoamTo(*key, *source, [&] {
        if (overtaken) return false;
        auto text = EndpointConfig(public_key, from);
        moved = text && wg_.device().IpcSet(*text);
        return moved;
      });
    });
    return moved;
  }
  // A roam of the site's peer, once the manager recorded it.
  void Roam(const SiteConfig& site, const std::string& to) {
    ASSERT_TRUE(Follows(site.public_key, to));
    ASSERT_TRUE(korvel::testing::Eventually([&] { return ShownEndpoint(site.site_id) == to; }));
  }
  std::string ShownEndpoint(int64_t site_id) {
    auto statuses = status_->GetStatus().PeerStatuses;
    auto found = statuses.find(static_cast<int>(site_id));
    return found == statuses.end() ? "" : found->second.Endpoint;
  }
  std::string DeviceEndpoint(const SiteConfig& site) { return testing::PeersOf(wg_.device())[site.public_key].endpoint; }
  static bool RoamClaimed(int64_t site_id) {
    return internal::network::ClaimsOf(fmt::format("site {} ", site_id))
        .contains(internal::network::SiteEndpointOwner(site_id, kRoamedEndpointField));
  }

  testing::TestDevice wg_;
  std::unique_ptr<korvel::testing::TestNamespace> ns_;
  std::shared_ptr<api::API> status_ = std::make_shared<api::API>("", "");
  std::shared_ptr<SitePaths> paths_;
  std::unique_ptr<PeerManager> manager_;
};

TEST_F(PeerManagerRoutesTest, ASharedSubnetKeepsItsRouteUntilTheLastSiteGoes) {
  ASSERT_TRUE(InNamespace([&] { return manager_->AddPeer(Site(1, {"198.19.1.0/24", "198.19.9.0/24"})); }));
  ASSERT_TRUE(InNamespace([&] { return manager_->AddPeer(Site(2, {"198.19.1.0/24"})); }));
  EXPECT_THAT(Routes(), UnorderedElementsAre("198.18.128.1", "198.18.128.2", "198.19.1.0/24", "198.19.9.0/24"));

  ASSERT_TRUE(InNamespace([&] { return manager_->RemovePeer(1); }));
  EXPECT_THAT(Routes(), UnorderedElementsAre("198.18.128.2", "198.19.1.0/24"));
  ASSERT_TRUE(InNamespace([&] { return manager_->RemovePeer(2); }));
  EXPECT_THAT(Routes(), IsEmpty());
}

TEST_F(PeerManagerRoutesTest, UpdateAndSubnetMessagesChangeOnlyTheirRoutes) {
  ASSERT_TRUE(InNamespace([&] { return manager_->AddPeer(Site(1, {"198.19.1.0/24", "198.19.2.0/24"})); }));
  ASSERT_TRUE(InNamespace([&] { return manager_->AddPeer(Site(2, {"198.19.2.0/24"})); }));
  SiteConfig update = *manager_->GetPeer(1);
  update.remote_subnets = {"198.19.3.0/24"};
  ASSERT_TRUE(InNamespace([&] { return manager_->UpdatePeer(update); }));
  EXPECT_THAT(Routes(), UnorderedElementsAre("198.18.128.1", "198.18.128.2", "198.19.2.0/24", "198.19.3.0/24"))
      << "a subnet another site still lists keeps its route";

  ASSERT_TRUE(InNamespace([&] { return manager_->AddRemoteSubnet(2, "198.19.4.0/24"); }));
  ASSERT_TRUE(InNamespace([&] { return manager_->RemoveRemoteSubnet(1, "198.19.3.0/24"); }));
  EXPECT_THAT(Routes(), UnorderedElementsAre("198.18.128.1", "198.18.128.2", "198.19.2.0/24", "198.19.4.0/24"));
}

// A site added again (the server answers each repeat of a peer request) is
// updated: the subnets it no longer lists lose their routes, and its old
// key's peer goes.
TEST_F(PeerManagerRoutesTest, AddingAStoredSiteAgainReplacesItsRoutes) {
  SiteConfig first = Site(1, {"198.19.1.0/24", "198.19.2.0/24"});
  ASSERT_TRUE(InNamespace([&] { return manager_->AddPeer(first); }));
  SiteConfig again = Site(1, {"198.19.2.0/24", "198.19.3.0/24"});
  ASSERT_TRUE(InNamespace([&] { return manager_->AddPeer(again); }));
  EXPECT_THAT(Routes(), UnorderedElementsAre("198.18.128.1", "198.19.2.0/24", "198.19.3.0/24"));
  auto peers = wg_.Peers();
  EXPECT_EQ(peers.size(), 1u);
  EXPECT_THAT(peers[again.public_key].allowed_ips,
              UnorderedElementsAre("198.18.128.1/32", "198.19.2.0/24", "198.19.3.0/24"));

  ASSERT_TRUE(InNamespace([&] { return manager_->RemovePeer(1); }));
  EXPECT_THAT(Routes(), IsEmpty());
  EXPECT_THAT(wg_.Peers(), IsEmpty());
}

// No route may take in an address the sites' peers send to, in whatever
// order they come: a stored endpoint that an update or a data message does
// not name, one given as a name and resolved, a relay that comes later.
TEST_F(PeerManagerRoutesTest, RoutesNeverTakeInTheSitesOwnEndpoints) {
  std::unique_ptr<internal::util::testing::DNSResponder> dns;
  ASSERT_TRUE(InNamespace([&] {
    dns = std::make_unique<internal::util::testing::DNSResponder>();
    return dns->ok();
  }));
  dns->Set("site8.test.", LDNS_RR_TYPE_A, {.records = {"site8.test. 60 IN A 198.51.101.8"}});
  manager_->SetPublicDNS({dns->address()});

  SiteConfig literal = Site(7, {});
  literal.endpoint = "198.51.100.7:51820";
  ASSERT_TRUE(InNamespace([&] { return manager_->AddPeer(literal); }));
  SiteConfig named = Site(8, {});
  named.endpoint = "site8.test:51820";
  ASSERT_TRUE(InNamespace([&] { return manager_->AddPeer(named); }));
  EXPECT_EQ(testing::PeersOf(wg_.device())[named.public_key].endpoint, "198.51.101.8:51820");

  // "peer/update" naming only the subnets, merged into the stored site.
  SiteConfig update = *manager_->GetPeer(7);
  update.remote_subnets = {"198.51.100.0/24", "198.19.1.0/24"};
  ASSERT_TRUE(InNamespace([&] { return manager_->UpdatePeer(update); }));
  // "peer/data/add" of a subnet holding the other site's resolved endpoint.
  (void)InNamespace([&] { return manager_->AddRemoteSubnet(7, "198.51.101.0/25"); });
  EXPECT_THAT(Routes(), UnorderedElementsAre("198.18.128.7", "198.18.128.8", "198.19.1.0/24"));

  // A relay inside a route that is in place: the switch does not happen.
  EXPECT_TRUE(InNamespace([&] {
    manager_->RelayPeer(8, "198.19.1.9", 0);
    return true;
  }));
  EXPECT_EQ(testing::PeersOf(wg_.device())[named.public_key].endpoint, "198.51.101.8:51820");
  EXPECT_EQ(manager_->GetPeer(8)->relay_endpoint, "");

  // A site that goes frees its addresses.
  ASSERT_TRUE(InNamespace([&] { return manager_->RemovePeer(8); }));
  ASSERT_TRUE(InNamespace([&] { return manager_->RemoveRemoteSubnet(7, "198.51.101.0/25"); }));
  ASSERT_TRUE(InNamespace([&] { return manager_->AddRemoteSubnet(7, "198.51.101.0/25"); }));
  EXPECT_THAT(Routes(), UnorderedElementsAre("198.18.128.7", "198.19.1.0/24", "198.51.101.0/25"));
}

// A gateway that sits on the LAN it publishes: the subnet is routed for a
// user off that LAN, who never sends to the LAN endpoint (the kernel would
// take it into the tunnel); a user on it, whose connected route wins over
// the tunnel's at metric 9999, switches there, and that endpoint is then
// held against a route that would take it in, until the site falls back.
TEST_F(PeerManagerRoutesTest, AGatewayOnTheLanItPublishesGetsThatSubnetRouted) {
  internal::network::SetPreferLocalRoutes(true);
  SiteConfig site = Site(7, {"192.168.1.0/24"});
  site.endpoint = "198.51.100.7:51820";
  site.local_endpoints = {"192.168.1.5:51820"};
  ASSERT_TRUE(InNamespace([&] { return manager_->AddPeer(site); }));
  EXPECT_THAT(Routes(), UnorderedElementsAre("198.18.128.7", "192.168.1.0/24"));
  auto endpoint = [&] { return testing::PeersOf(wg_.device())[site.public_key].endpoint; };

  // Off the LAN: the switch does not happen.
  InNamespace([&] { manager_->LocalPeer(7, "192.168.1.5:51820"); });
  EXPECT_EQ(endpoint(), "198.51.100.7:51820");
  EXPECT_EQ(manager_->GetPeer(7)->path.local(), "");

  // On the LAN.
  ASSERT_EQ(ns_->Exec("ip link add lan0 type veth peer name lan1 && ip addr add 192.168.1.2/24 dev lan0 && "
                         "ip link set lan1 up && ip link set lan0 up")
                .status,
            0);
  InNamespace([&] { manager_->LocalPeer(7, "192.168.1.5:51820"); });
  EXPECT_EQ(endpoint(), "192.168.1.5:51820");
  // A longer prefix would win the kernel's lookup and loop the site's datagrams.
  (void)InNamespace([&] { return manager_->AddRemoteSubnet(7, "192.168.1.0/25"); });
  EXPECT_THAT(Routes(), UnorderedElementsAre("198.18.128.7", "192.168.1.0/24"));

  // Back on the public endpoint, the LAN endpoint is nobody's any more.
  InNamespace([&] { manager_->UnLocalPeer(7); });
  EXPECT_EQ(endpoint(), "198.51.100.7:51820");
  ASSERT_TRUE(InNamespace([&] { return manager_->RemoveRemoteSubnet(7, "192.168.1.0/25"); }));
  ASSERT_TRUE(InNamespace([&] { return manager_->AddRemoteSubnet(7, "192.168.1.0/25"); }));
  EXPECT_THAT(Routes(), UnorderedElementsAre("198.18.128.7", "192.168.1.0/24", "192.168.1.0/25"));
}

// An update the device refuses (its new endpoint name does not resolve)
// leaves the site on its old endpoint, which stays claimed: a route that
// takes it in would loop the site's datagrams.
TEST_F(PeerManagerRoutesTest, AFailedUpdateLeavesTheOldEndpointProtected) {
  std::unique_ptr<internal::util::testing::DNSResponder> dns;
  ASSERT_TRUE(InNamespace([&] {
    dns = std::make_unique<internal::util::testing::DNSResponder>();
    return dns->ok();
  }));
  manager_->SetPublicDNS({dns->address()});
  SiteConfig site = Site(7, {});
  site.endpoint = "198.51.100.7:51820";
  ASSERT_TRUE(InNamespace([&] { return manager_->AddPeer(site); }));

  SiteConfig update = *manager_->GetPeer(7);
  update.endpoint = "nowhere.test:51820";
  EXPECT_FALSE(InNamespace([&] { return manager_->UpdatePeer(update); }));
  EXPECT_EQ(testing::PeersOf(wg_.device())[site.public_key].endpoint, "198.51.100.7:51820");
  EXPECT_EQ(manager_->GetPeer(7)->endpoint, "198.51.100.7:51820");

  ASSERT_TRUE(InNamespace([&] { return manager_->AddPeer(Site(8, {"198.51.100.0/24"})); }));
  EXPECT_THAT(Routes(), UnorderedElementsAre("198.18.128.7", "198.18.128.8"));
  auto looked_up = ns_->Exec("ip -j route get 198.51.100.7");
  EXPECT_THAT(looked_up.output, ::testing::Not(::testing::HasSubstr("ktun0"))) << looked_up.output;
}

// A source of the site that the device followed is kept beside what the
// server said: the record keeps the server's endpoint, so the server's
// unchanged view changes nothing, and an update that names the same
// endpoint keeps the device where the site is. The roam goes when the server
// names another endpoint, and its claim with it.
TEST_F(PeerManagerRoutesTest, AFollowedRoamIsKeptBesideTheServersEndpoint) {
  StartWithPaths();
  SiteConfig site = Site(7, {"198.19.1.0/24"});
  site.endpoint = "198.51.100.7:51820";
  ASSERT_TRUE(InNamespace([&] { return manager_->AddPeer(site); }));
  Roam(site, "198.51.100.99:51820");
  EXPECT_EQ(manager_->GetPeer(7)->endpoint, "198.51.100.7:51820");
  EXPECT_EQ(DeviceEndpoint(site), "198.51.100.99:51820");

  // "peer/update" naming the same endpoint and new subnets, merged into the stored site.
  SiteConfig update = *manager_->GetPeer(7);
  update.endpoint = "198.51.100.7:51820";
  update.remote_subnets = {"198.19.2.0/24"};
  ASSERT_TRUE(InNamespace([&] { return manager_->UpdatePeer(update); }));
  EXPECT_EQ(DeviceEndpoint(site), "198.51.100.99:51820");
  EXPECT_EQ(ShownEndpoint(7), "198.51.100.99:51820");
  EXPECT_TRUE(RoamClaimed(7));

  update = *manager_->GetPeer(7);
  update.endpoint = "198.51.100.8:51820";
  ASSERT_TRUE(InNamespace([&] { return manager_->UpdatePeer(update); }));
  EXPECT_EQ(DeviceEndpoint(site), "198.51.100.8:51820");
  EXPECT_EQ(manager_->GetPeer(7)->endpoint, "198.51.100.8:51820");
  EXPECT_EQ(ShownEndpoint(7), "198.51.100.8:51820");
  EXPECT_FALSE(RoamClaimed(7));
}

// A roam refuses no route: a subnet of another site that holds the roamed
// address is routed, and the roamed site's peer goes back to its server's
// endpoint first; no later roam enters the route. A switch drops a roam
// and its claim too.
TEST_F(PeerManagerRoutesTest, ARoamRefusesNoRouteItsPeerGoesBackFirst) {
  StartWithPaths();
  SiteConfig site = Site(7, {});
  site.endpoint = "198.51.100.7:51820";
  ASSERT_TRUE(InNamespace([&] { return manager_->AddPeer(site); }));
  Roam(site, "198.19.5.22:51820");

  ASSERT_TRUE(InNamespace([&] { return manager_->AddPeer(Site(8, {"198.19.5.16/28"})); }));
  EXPECT_THAT(Routes(), UnorderedElementsAre("198.18.128.7", "198.18.128.8", "198.19.5.16/28"));
  EXPECT_EQ(DeviceEndpoint(site), "198.51.100.7:51820");
  EXPECT_EQ(ShownEndpoint(7), "198.51.100.7:51820");
  EXPECT_FALSE(RoamClaimed(7));
  EXPECT_FALSE(Follows(site.public_key, "198.19.5.23:51820"));

  Roam(site, "198.51.100.99:51820");
  ASSERT_TRUE(InNamespace([&] { return manager_->UnRelayPeer(7, "198.51.100.7:51820", "198.51.100.7:51820"); }));
  EXPECT_EQ(DeviceEndpoint(site), "198.51.100.7:51820");
  EXPECT_FALSE(RoamClaimed(7));

  // The site's own new subnet that holds its roam.
  Roam(site, "198.19.6.22:51820");
  SiteConfig update = *manager_->GetPeer(7);
  update.remote_subnets = {"198.19.6.0/24"};
  ASSERT_TRUE(InNamespace([&] { return manager_->UpdatePeer(update); }));
  EXPECT_THAT(Routes(), ::testing::Contains("198.19.6.0/24"));
  EXPECT_EQ(DeviceEndpoint(site), "198.51.100.7:51820");
  EXPECT_EQ(manager_->GetPeer(7)->path.roamed(), "");
  EXPECT_FALSE(RoamClaimed(7));
}

// The way home from a roam that a route would take in can fail (the
// endpoint is a name and DNS is down): the site stays on its roam, which
// the record, the status and its claim keep, and the route waits until the
// site has gone home by itself; then it is routed.
TEST_F(PeerManagerRoutesTest, AFailedWayHomeKeepsTheRoamAndHoldsTheRouteBackUntilTheSiteIsHome) {
  std::unique_ptr<internal::util::testing::DNSResponder> dns;
  ASSERT_TRUE(InNamespace([&] {
    dns = std::make_unique<internal::util::testing::DNSResponder>();
    return dns->ok();
  }));
  dns->Set("site7.test.", LDNS_RR_TYPE_A, {.records = {"site7.test. 60 IN A 198.51.101.7"}});
  StartWithPaths();
  manager_->SetPublicDNS({dns->address()});
  SiteConfig site = Site(7, {});
  site.endpoint = "site7.test:51820";
  ASSERT_TRUE(InNamespace([&] { return manager_->AddPeer(site); }));
  const std::string roam = "198.19.5.22:51820";
  Roam(site, roam);

  dns->Set("site7.test.", LDNS_RR_TYPE_A, {.rcode = LDNS_RCODE_SERVFAIL});
  ASSERT_TRUE(InNamespace([&] { return manager_->AddPeer(Site(8, {"198.19.5.16/28"})); }));
  EXPECT_THAT(Routes(), ::testing::Not(::testing::Contains("198.19.5.16/28")));
  EXPECT_EQ(DeviceEndpoint(site), roam);
  EXPECT_EQ(manager_->GetPeer(7)->path.roamed(), roam);
  EXPECT_EQ(ShownEndpoint(7), roam);
  EXPECT_TRUE(RoamClaimed(7));

  ASSERT_TRUE(Follows(site.public_key, "198.51.101.7:51820"));
  EXPECT_TRUE(korvel::testing::Eventually([&] { return ::testing::Value(Routes(), ::testing::Contains("198.19.5.16/28")); }))
      << ::testing::PrintToString(Routes());
  EXPECT_TRUE(korvel::testing::Eventually([&] { return ShownEndpoint(7) == "site7.test:51820"; })) << ShownEndpoint(7);
  EXPECT_EQ(manager_->GetPeer(7)->path.roamed(), "");
  EXPECT_FALSE(RoamClaimed(7));
  EXPECT_FALSE(Follows(site.public_key, "198.19.5.23:51820")) << "no roam enters the route";
}

// A subnet refused for an address in use is routed once that address is no
// longer in use, whichever claim held it.
TEST_F(PeerManagerRoutesTest, ARefusedSubnetIsRoutedOnceNothingHoldsItsAddress) {
  const std::string dns_owner(internal::network::kDNSUpstreamOwner);
  SiteConfig holder = Site(7, {});
  holder.endpoint = "198.51.100.7:51820";
  const auto add_holder = [&] { ASSERT_TRUE(InNamespace([&] { return manager_->AddPeer(holder); })); };
  const auto claim_dns = [&](const char* server) {
    EXPECT_THAT(InNamespace([&] { return internal::network::ClaimServers(dns_owner, {server}); }), IsEmpty());
  };
  struct Case {
    const char* what;
    std::function<void()> hold;
    std::function<void()> free;
  };
  const Case cases[] = {
      {"the site that held it goes", add_holder,
       [&] { ASSERT_TRUE(InNamespace([&] { return manager_->RemovePeer(7); })); }},
      {"the server names another endpoint for it", add_holder,
       [&] {
         SiteConfig update = *manager_->GetPeer(7);
         update.endpoint = "192.0.2.7:51820";
         ASSERT_TRUE(InNamespace([&] { return manager_->UpdatePeer(update); }));
       }},
      {"the DNS servers are detected again", [&] { claim_dns("198.51.100.53"); }, [&] { claim_dns("192.0.2.53"); }},
  };
  const auto routed = [&] { return ::testing::Value(Routes(), ::testing::Contains("198.51.100.0/24")); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartWithPaths();
    c.hold();
    ASSERT_TRUE(InNamespace([&] { return manager_->AddPeer(Site(8, {"198.51.100.0/24"})); }));
    EXPECT_FALSE(routed());
    c.free();
    EXPECT_TRUE(korvel::testing::Eventually(routed)) << ::testing::PrintToString(Routes());
    for (int64_t id : {7, 8}) (void)InNamespace([&] { return manager_->RemovePeer(id); });
    manager_.reset();
    internal::network::ReleaseEndpoints(dns_owner);
  }
}

// Every address the engine resolved or wrote for a site is one of its
// paths: after the LAN fallback and an unrelay, datagrams still in flight
// from the named LAN endpoint or the relay move nothing.
TEST_F(PeerManagerRoutesTest, AddressesResolvedForASiteAreItsKnownPaths) {
  std::unique_ptr<internal::util::testing::DNSResponder> dns;
  ASSERT_TRUE(InNamespace([&] {
    dns = std::make_unique<internal::util::testing::DNSResponder>();
    return dns->ok();
  }));
  dns->Set("site7.test.", LDNS_RR_TYPE_A, {.records = {"site7.test. 60 IN A 198.51.101.7"}});
  dns->Set("lan7.test.", LDNS_RR_TYPE_A, {.records = {"lan7.test. 60 IN A 192.168.1.5"}});
  internal::network::SetPreferLocalRoutes(true);
  ASSERT_EQ(ns_->Exec("ip link add lan0 type veth peer name lan1 && ip addr add 192.168.1.2/24 dev lan0 && "
                      "ip link set lan1 up && ip link set lan0 up")
                .status,
            0);
  StartWithPaths();
  manager_->SetPublicDNS({dns->address()});
  SiteConfig site = Site(7, {});
  site.endpoint = "site7.test:51820";
  site.local_endpoints = {"lan7.test:51820"};
  ASSERT_TRUE(InNamespace([&] { return manager_->AddPeer(site); }));
  InNamespace([&] { manager_->LocalPeer(7, "lan7.test:51820"); });
  ASSERT_EQ(DeviceEndpoint(site), "192.168.1.5:51820");
  InNamespace([&] { manager_->UnLocalPeer(7); });
  ASSERT_EQ(DeviceEndpoint(site), "198.51.101.7:51820");
  EXPECT_EQ(manager_->GetPeer(7)->endpoint, "site7.test:51820") << "the fall back is no word of the server's";
  InNamespace([&] { manager_->RelayPeer(7, "198.51.102.7", 21820); });
  ASSERT_EQ(DeviceEndpoint(site), "198.51.102.7:21820");
  // The unrelay answer names the endpoint by name: the device takes its address,
  // the record keeps the name.
  ASSERT_TRUE(InNamespace([&] { return manager_->UnRelayPeer(7, "198.51.101.7:51820", "site7.test:51820"); }));
  ASSERT_EQ(DeviceEndpoint(site), "198.51.101.7:51820");
  EXPECT_EQ(manager_->GetPeer(7)->endpoint, "site7.test:51820");
  // The server's record stays as given, the relay's literal answer aside.
  EXPECT_EQ(manager_->GetPeer(7)->local_endpoints, std::vector<std::string>{"lan7.test:51820"});

  // A new source is followed; from there the LAN endpoint and the relay
  // still move nothing, and the endpoint's answer, home, brings it back.
  EXPECT_TRUE(Follows(site.public_key, "198.51.101.99:51820"));
  for (const char* from : {"192.168.1.5:51820", "198.51.102.7:21820"}) {
    EXPECT_FALSE(Follows(site.public_key, from)) << from;
  }
  EXPECT_TRUE(Follows(site.public_key, "198.51.101.7:51820"));
  EXPECT_EQ(DeviceEndpoint(site), "198.51.101.7:51820");
}

// A site whose endpoint name answered another address while the site was
// away there (a second uplink): once home, a datagram from that address,
// the site's own, takes the device there, and one from home brings it back;
// the status and the path checks go with it each way.
TEST_F(PeerManagerRoutesTest, ASiteThatSendsFromAnotherAnswerOfItsNameIsFollowedThereAndHome) {
  std::unique_ptr<internal::util::testing::DNSResponder> dns;
  ASSERT_TRUE(InNamespace([&] {
    dns = std::make_unique<internal::util::testing::DNSResponder>();
    return dns->ok();
  }));
  dns->Set("site7.test.", LDNS_RR_TYPE_A, {.records = {"site7.test. 60 IN A 198.51.101.6"}});
  StartWithPaths();
  manager_->SetPublicDNS({dns->address()});
  SiteConfig site = Site(7, {});
  site.endpoint = "site7.test:51820";
  ASSERT_TRUE(InNamespace([&] { return manager_->AddPeer(site); }));
  ASSERT_EQ(DeviceEndpoint(site), "198.51.101.6:51820");
  const std::string uplink = "198.51.101.22:51820";
  Roam(site, uplink);
  // A sync's look-ahead finds the name answering there now.
  SiteConfig update = *manager_->GetPeer(7);
  update.remote_subnets = {"198.19.2.0/24"};
  const LookedUpNames names{.servers = {dns->address()}, .answers = {{"site7.test", std::string("198.51.101.22")}}};
  ASSERT_TRUE(InNamespace([&] { return manager_->UpdatePeer(update, &names); }));
  EXPECT_EQ(DeviceEndpoint(site), uplink);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(Follows(site.public_key, "198.51.101.6:51820"));
    EXPECT_TRUE(korvel::testing::Eventually([&] { return ShownEndpoint(7) == "site7.test:51820"; }))
        << ShownEndpoint(7);
    EXPECT_EQ(DeviceEndpoint(site), "198.51.101.6:51820");
    EXPECT_FALSE(RoamClaimed(7));
    EXPECT_TRUE(Follows(site.public_key, uplink)) << "the site's own address moved nothing";
    EXPECT_TRUE(korvel::testing::Eventually([&] { return ShownEndpoint(7) == uplink; })) << ShownEndpoint(7);
    EXPECT_EQ(DeviceEndpoint(site), uplink);
    EXPECT_TRUE(RoamClaimed(7)) << "held against routes as any address the device followed";
  }
}

// An unrelay answer that names another endpoint replaces the site's, as an
// update does: datagrams still in flight from the old one move nothing.
TEST_F(PeerManagerRoutesTest, AnUnrelayToAnotherEndpointRetiresTheOldOne) {
  StartWithPaths();
  SiteConfig site = Site(7, {});
  site.endpoint = "198.51.100.7:51820";
  ASSERT_TRUE(InNamespace([&] { return manager_->AddPeer(site); }));
  InNamespace([&] { manager_->RelayPeer(7, "198.51.102.7", 21820); });
  ASSERT_EQ(DeviceEndpoint(site), "198.51.102.7:21820");
  ASSERT_TRUE(InNamespace([&] { return manager_->UnRelayPeer(7, "198.51.100.8:51820", "198.51.100.8:51820"); }));
  ASSERT_EQ(DeviceEndpoint(site), "198.51.100.8:51820");
  EXPECT_EQ(manager_->GetPeer(7)->endpoint, "198.51.100.8:51820");
  EXPECT_FALSE(Follows(site.public_key, "198.51.100.7:51820"));
  EXPECT_EQ(DeviceEndpoint(site), "198.51.100.8:51820");
}

// The relay answer moves the device, not the server's record: the site's
// relayEndpoint stays as given (a sync naming it by name changes nothing),
// an update that names the same relay keeps the device on the relay it took,
// and one naming another relay sends it there.
TEST_F(PeerManagerRoutesTest, ARelayAnswerLeavesTheServersRelayEndpointAlone) {
  std::unique_ptr<internal::util::testing::DNSResponder> dns;
  ASSERT_TRUE(InNamespace([&] {
    dns = std::make_unique<internal::util::testing::DNSResponder>();
    return dns->ok();
  }));
  dns->Set("relay7.test.", LDNS_RR_TYPE_A, {.records = {"relay7.test. 60 IN A 198.51.102.8"}});
  dns->Set("relay9.test.", LDNS_RR_TYPE_A, {.records = {"relay9.test. 60 IN A 198.51.102.9"}});
  StartWithPaths();
  manager_->SetPublicDNS({dns->address()});
  SiteConfig site = Site(7, {});
  site.endpoint = "198.51.100.7:51820";
  site.relay_endpoint = "relay7.test:21820";
  ASSERT_TRUE(InNamespace([&] { return manager_->AddPeer(site); }));
  InNamespace([&] { manager_->RelayPeer(7, "198.51.102.7", 21820); });
  ASSERT_EQ(DeviceEndpoint(site), "198.51.102.7:21820");
  EXPECT_EQ(manager_->GetPeer(7)->relay_endpoint, "relay7.test:21820");
  EXPECT_FALSE(Follows(site.public_key, "198.51.102.7:21820"));

  SiteConfig update = *manager_->GetPeer(7);
  update.remote_subnets = {"198.19.2.0/24"};
  ASSERT_TRUE(InNamespace([&] { return manager_->UpdatePeer(update); }));
  EXPECT_EQ(DeviceEndpoint(site), "198.51.102.7:21820");
  EXPECT_EQ(manager_->GetPeer(7)->relay_endpoint, "relay7.test:21820");

  update = *manager_->GetPeer(7);
  update.relay_endpoint = "relay9.test:21820";
  ASSERT_TRUE(InNamespace([&] { return manager_->UpdatePeer(update); }));
  EXPECT_EQ(DeviceEndpoint(site), "198.51.102.9:21820");
  EXPECT_EQ(manager_->GetPeer(7)->relay_endpoint, "relay9.test:21820");
}

// The exit node's peer, which the client owns, roams as a site's does: its
// roam is claimed, refuses no route, and a route that would take it in sends
// the peer back to the endpoint the server gave first; its own endpoint
// again holds no roam, and its removal releases the claim.
TEST_F(PeerManagerRoutesTest, AnExitNodeRoamRefusesNoRouteItsPeerGoesBackFirst) {
  StartWithPaths();
  const std::string exit_key = testing::NewSiteKey();
  const std::string given = "198.51.100.50:51820";
  ASSERT_TRUE(wg_.device().IpcSet(fmt::format("public_key={}\nallowed_ip=198.18.129.1/32\nendpoint={}\n",
                                              *internal::util::FixKey(exit_key), given)));
  paths_->SetExitNode(*DeviceKey(exit_key), *wireguard::Endpoint::Parse(given));
  const auto exit_endpoint = [&] { return testing::PeersOf(wg_.device())[exit_key].endpoint; };
  const auto roam_claimed = [] {
    return internal::network::ClaimsOf(kExitNodeRoamOwner).contains(std::string(kExitNodeRoamOwner));
  };

  ASSERT_TRUE(Follows(exit_key, "198.19.5.22:51820"));
  EXPECT_TRUE(roam_claimed());
  ASSERT_TRUE(InNamespace([&] { return manager_->AddPeer(Site(8, {"198.19.5.16/28"})); }));
  EXPECT_THAT(Routes(), ::testing::Contains("198.19.5.16/28"));
  EXPECT_EQ(exit_endpoint(), given) << "its datagrams would enter the tunnel";
  EXPECT_FALSE(roam_claimed());
  EXPECT_FALSE(Follows(exit_key, "198.19.5.23:51820")) << "no roam enters a tunnel route";

  ASSERT_TRUE(Follows(exit_key, "198.51.101.9:51820"));
  ASSERT_TRUE(Follows(exit_key, given));
  EXPECT_FALSE(roam_claimed()) << "back on its own endpoint";
  ASSERT_TRUE(Follows(exit_key, "198.51.101.9:51820"));
  paths_->RemoveExitNode();
  EXPECT_FALSE(roam_claimed());
  ASSERT_TRUE(InNamespace([&] { return manager_->AddPeer(Site(9, {"198.51.101.0/24"})); }));
  EXPECT_THAT(Routes(), ::testing::Contains("198.51.101.0/24"));
  EXPECT_EQ(exit_endpoint(), "198.51.101.9:51820") << "no longer the manager's to move";
}

// A roam that a write of the manager's overtakes, asked while the manager
// rewrites the site that the device followed elsewhere, leaves the claim of
// where the device sends: a later route that would take that in sends the
// site back first.
TEST_F(PeerManagerRoutesTest, AnOvertakenRoamLeavesTheClaimOfWhereTheDeviceSends) {
  StartWithPaths();
  SiteConfig site = Site(7, {});
  site.endpoint = "198.51.100.7:51820";
  site.relay_endpoint = "192.0.2.77:21820";
  ASSERT_TRUE(InNamespace([&] { return manager_->AddPeer(site); }));
  Roam(site, "198.51.101.22:51820");
  // A route refused for the site's relay, which the update moves: its claim
  // change lets the route pass and tells the hooks, and each time a roam is
  // asked that the update's write then overtakes.
  (void)InNamespace([] { return internal::network::AddRoutesWithSource({"192.0.2.64/27"}, "ktun0", "198.18.0.5"); });
  ASSERT_EQ(internal::network::RefusedRoutes().size(), 1u);
  std::vector<std::thread> askers;
  std::atomic<int> asked{0};
  const uint64_t hook = internal::network::AddClaimsChangedHook([&] {
    const int before = asked.load();
    askers.emplace_back([&] {
      Follows(site.public_key, "198.51.102.9:51820", true);
      ++asked;
    });
    // Until the roam was judged, or long enough that it would have been.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (asked == before && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  SiteConfig update = *manager_->GetPeer(7);
  update.relay_endpoint = "192.0.2.100:21820";
  ASSERT_TRUE(InNamespace([&] { return manager_->UpdatePeer(update); }));
  internal::network::RemoveClaimsChangedHook(hook);
  for (std::thread& asker : askers) asker.join();
  EXPECT_FALSE(askers.empty());
  EXPECT_EQ(DeviceEndpoint(site), "198.51.101.22:51820");
  EXPECT_TRUE(RoamClaimed(7)) << "the device sends to the roam";
  ASSERT_TRUE(InNamespace([&] { return manager_->AddPeer(Site(8, {"198.51.101.0/24"})); }));
  EXPECT_THAT(Routes(), ::testing::Contains("198.51.101.0/24"));
  EXPECT_EQ(DeviceEndpoint(site), "198.51.100.7:51820");
}

// A roam is judged and made under the lock route adds take: a route that
// would take the source in, added while the roam is being made, comes after
// the move and so sends the peer back first.
TEST_F(PeerManagerRoutesTest, ARouteAddedWhileARoamIsMadeComesAfterTheMove) {
  StartWithPaths();
  const std::string exit_key = testing::NewSiteKey();
  const std::string given = "198.51.100.50:51820";
  ASSERT_TRUE(wg_.device().IpcSet(fmt::format("public_key={}\nallowed_ip=198.18.129.1/32\nendpoint={}\n",
                                              *internal::util::FixKey(exit_key), given)));
  paths_->SetExitNode(*DeviceKey(exit_key), *wireguard::Endpoint::Parse(given));
  const auto key = DeviceKey(exit_key);
  const std::string to = "198.19.5.22:51820";
  const auto routed = [&] { return ::testing::Value(Routes(), ::testing::Contains("198.19.5.16/28")); };
  Status added;
  std::thread adder;
  InNamespace([&] {
    paths_->RoamTo(*key, *wireguard::Endpoint::Parse(to), [&] {
      adder = std::thread([&] { added = InNamespace([&] { return manager_->AddPeer(Site(8, {"198.19.5.16/28"})); }); });
      // Until the kernel has the route, or long enough that it would have
      // on any machine had nothing held the add back.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (!routed() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return static_cast<bool>(wg_.device().IpcSet(*EndpointConfig(exit_key, to)));
    });
  });
  adder.join();
  ASSERT_TRUE(added);
  EXPECT_TRUE(routed());
  EXPECT_EQ(testing::PeersOf(wg_.device())[exit_key].endpoint, given) << "the roam followed a route added after its judgement";
}

}  // namespace
}  // namespace korvel::engine::peers
