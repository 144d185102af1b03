/*
 * Drives the peer manager against a test WireGuard device, a DNS proxy and a status store, and
 * checks what each call leaves in them and in the manager's own record. A test builds a
 * SiteConfig, hands it to the manager, then reads the device's peers by public key, alias records
 * by name and statuses by site ID. SetUp makes a new manager for each test, so site IDs and
 * subnets repeat freely. Many tests turn on ownership: a subnet listed by two sites sits on one
 * peer only, and the other site's claim waits until the owner drops it.
 */
#include "engine/peers/peer_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/api/api.h"
#include "engine/internal/network/settings.h"
#include "engine/internal/util/dns_responder_test_support.h"
#include "engine/peers/peers_test_support.h"
#include "lib/netstack/address.h"

namespace korvel::engine::peers {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testing::DevicePeer;

class PeerManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These settings are not held by an object of the fixture, so they would outlive a test; they
    // are cleared here and again in TearDown.
    internal::network::ClearNetworkSettings();
    dns::DNSProxyConfig config;
    config.UtilitySubnet = "100.96.0.0/24";
    // Resolve() reads the proxy's record store directly, so the alias checks need no upstream that
    // answers.
    config.UpstreamDNS = {"127.0.0.1:9"};
    auto proxy = dns::DNSProxy::NewDNSProxy(nullptr, config);
    // A fatal failure ends SetUp before manager_ exists; GoogleTest then skips the test body, so
    // no test dereferences a null manager.
    ASSERT_TRUE(proxy) << proxy.error().What();
    proxy_ = std::move(*proxy);
    manager_ = std::make_unique<PeerManager>(PeerManagerOptions{
        .device = wg_.shared(),
        .dns_proxy = proxy_,
        .private_key = wireguard::PrivateKey::Generate(),
        .local_ip = "100.90.128.100",
        .status = status_,
    });
  }
  void TearDown() override { internal::network::ClearNetworkSettings(); }

  static SiteConfig Site(int64_t site_id, std::vector<std::string> subnets = {}) {
    SiteConfig site;
    site.site_id = site_id;
    site.name = "site-" + std::to_string(site_id);
    site.public_key = testing::NewSiteKey();
    site.endpoint = "192.0.2." + std::to_string(site_id);
    site.server_ip = "100.90.128." + std::to_string(site_id);
    site.remote_subnets = std::move(subnets);
    return site;
  }

  // A key the device does not have yields a default DevicePeer, not a failure, so absence has to
  // be tested with contains() or size() on Peers().
  DevicePeer OnDevice(const SiteConfig& site) { return wg_.Peers()[site.public_key]; }

  // The addresses the DNS proxy answers for a name, as text.
  std::vector<std::string> Resolve(const std::string& name) {
    std::vector<std::string> out;
    // An unknown name gives an empty list. Callers pass the name with its final dot, though
    // aliases are configured without one.
    if (auto records = proxy_->records().GetRecords(name, dns::kTypeA)) {
      for (const auto& ip : *records) out.push_back(netstack::Address::FromBytes(ip).Unmap().ToString());
    }
    return out;
  }

  std::map<int64_t, api::PeerStatus> Statuses() { return status_->GetStatus().PeerStatuses; }

  testing::TestDevice wg_;
  std::shared_ptr<dns::DNSProxy> proxy_;
  std::shared_ptr<api::API> status_ = std::make_shared<api::API>("", "");
  // Declared last, so it is destroyed first, while the device, proxy and status store it was given
  // still exist.
  std::unique_ptr<PeerManager> manager_;
};

TEST_F(PeerManagerTest, AddPeerMakesThePeerTheAliasesAndTheStatus) {
  SiteConfig site = Site(1, {"10.1.0.0/16"});
  site.aliases = {{"db.hq", "10.1.0.7"}, {"gw.hq", "100.90.128.1"}};
  // Allowed IPs are computed by the manager from the server address, subnets and aliases; this
  // entry must appear in neither result below.
  site.allowed_ips = {"from the message, replaced"};
  ASSERT_TRUE(manager_->AddPeer(site));

  const DevicePeer peer = OnDevice(site);
  // The configured endpoint has no port, so the device gets 51820; the status checked further down
  // keeps the text without a port.
  EXPECT_EQ(peer.endpoint, "192.0.2.1:51820");
  EXPECT_THAT(peer.allowed_ips, UnorderedElementsAre("100.90.128.1/32", "10.1.0.0/16", "10.1.0.7/32"));
  auto stored = manager_->GetPeer(1);
  ASSERT_TRUE(stored);
  // The stored list keeps order and repeats: server address, then subnets, then one /32 for each
  // alias. Its four entries become three on the device, where an address can appear only once.
  EXPECT_THAT(stored->allowed_ips,
              ElementsAre("100.90.128.1/32", "10.1.0.0/16", "10.1.0.7/32", "100.90.128.1/32"))
      << "the alias of the server address is listed twice";
  EXPECT_THAT(Resolve("db.hq."), ElementsAre("10.1.0.7"));
  auto statuses = Statuses();
  ASSERT_TRUE(statuses.contains(1));
  EXPECT_EQ(statuses[1].Name, "site-1");
  EXPECT_EQ(statuses[1].Endpoint, "192.0.2.1");
  EXPECT_FALSE(statuses[1].Connected);
}

TEST_F(PeerManagerTest, ASiteWithoutAKeyOnlyGetsItsAliases) {
  SiteConfig site = Site(2);
  site.public_key = "";
  // The second alias has no usable address. It is skipped without failing the call, and the first
  // still gets its record.
  site.aliases = {{"app.branch", "10.2.0.9"}, {"broken", "not-an-ip"}};
  ASSERT_TRUE(manager_->AddPeer(site));
  EXPECT_THAT(Resolve("app.branch."), ElementsAre("10.2.0.9"));
  // Success here does not mean a stored site: with no key there is nothing to put on the device,
  // and later calls for site 2 would not find it.
  EXPECT_EQ(manager_->GetPeer(2), std::nullopt);
  EXPECT_THAT(wg_.Peers(), IsEmpty());
  EXPECT_THAT(Statuses(), IsEmpty());
}

// What the server sends is checked before it is claimed or written: a bad
// entry (a line feed included, which would start a line of its own in the
// text) is left out, and the site keeps its good ones.
TEST_F(PeerManagerTest, AnInvalidAllowedIPIsLeftOutOfTheSite) {
  // Only the second subnet is good. The last one differs from a valid prefix by a single trailing
  // line feed, which shows that the text is not trimmed before it is checked.
  SiteConfig site = Site(3, {"not a prefix", "10.3.0.0/16", "10.4.0.0/16\nremove=true", "10.4.0.0/16\n"});
  ASSERT_TRUE(manager_->AddPeer(site));
  EXPECT_THAT(OnDevice(site).allowed_ips, UnorderedElementsAre("100.90.128.3/32", "10.3.0.0/16"));
  EXPECT_THAT(manager_->GetPeer(3)->allowed_ips, ElementsAre("100.90.128.3/32", "10.3.0.0/16"));
  // Where AddPeer skips a bad entry and succeeds, the calls that carry a single entry fail, and
  // the checks after them show the peer unchanged.
  EXPECT_FALSE(manager_->AddRemoteSubnet(3, "10.5.0.0/16\nremove=true"));
  EXPECT_FALSE(manager_->AddAlias(3, "x.hq", "10.3.0.9\npublic_key=00"));
  EXPECT_EQ(wg_.Peers().size(), 1u);
  EXPECT_THAT(OnDevice(site).allowed_ips, UnorderedElementsAre("100.90.128.3/32", "10.3.0.0/16"));
}

// A peer the device refuses is not stored, leaves no half-made peer and
// claims nothing: the next site that lists its subnet owns it.
TEST_F(PeerManagerTest, AFailedPeerTextLeavesNothing) {
  SiteConfig failing = Site(3, {"10.5.0.0/16"});
  failing.server_ip = "";  // its server entry "/32" is refused
  EXPECT_FALSE(manager_->AddPeer(failing));
  EXPECT_EQ(manager_->GetPeer(3), std::nullopt);
  EXPECT_THAT(Statuses(), IsEmpty());
  EXPECT_THAT(wg_.Peers(), IsEmpty());
  // Had site 3 kept its claim, site 4 would get only its server /32, as the second site does in
  // the shared-subnet test that follows.
  SiteConfig next = Site(4, {"10.5.0.0/16"});
  ASSERT_TRUE(manager_->AddPeer(next));
  EXPECT_THAT(OnDevice(next).allowed_ips, UnorderedElementsAre("100.90.128.4/32", "10.5.0.0/16"));
}

TEST_F(PeerManagerTest, RemovingTheOwnerOfASharedSubnetHandsItToTheOtherSite) {
  SiteConfig first = Site(1, {"10.5.0.0/16"});
  SiteConfig second = Site(2, {"10.5.0.0/16"});
  ASSERT_TRUE(manager_->AddPeer(first));
  ASSERT_TRUE(manager_->AddPeer(second));
  // The first site to claim a subnet owns it. The second is added without an error, but its peer
  // carries only its server address for now.
  EXPECT_THAT(OnDevice(second).allowed_ips, ElementsAre("100.90.128.2/32"));

  ASSERT_TRUE(manager_->RemovePeer(1));
  EXPECT_FALSE(wg_.Peers().contains(first.public_key));
  EXPECT_THAT(OnDevice(second).allowed_ips, UnorderedElementsAre("100.90.128.2/32", "10.5.0.0/16"));
  EXPECT_EQ(manager_->GetPeer(1), std::nullopt);
  EXPECT_FALSE(Statuses().contains(1));
}

TEST_F(PeerManagerTest, RemovePeerTakesTheAliasesAway) {
  SiteConfig site = Site(1);
  site.aliases = {{"db.hq", "10.1.0.7"}};
  ASSERT_TRUE(manager_->AddPeer(site));
  ASSERT_TRUE(manager_->RemovePeer(1));
  EXPECT_THAT(Resolve("db.hq."), IsEmpty());
}

TEST_F(PeerManagerTest, UpdateWithANewKeyReplacesThePeer) {
  SiteConfig site = Site(1, {"10.1.0.0/16"});
  ASSERT_TRUE(manager_->AddPeer(site));
  // The copy keeps the site ID, by which UpdatePeer finds the stored record; the key may therefore
  // differ, and the old key's peer has to go.
  SiteConfig update = site;
  update.public_key = testing::NewSiteKey();
  update.remote_subnets = {"10.9.0.0/16"};
  ASSERT_TRUE(manager_->UpdatePeer(update));
  auto peers = wg_.Peers();
  EXPECT_FALSE(peers.contains(site.public_key));
  EXPECT_THAT(peers[update.public_key].allowed_ips, UnorderedElementsAre("100.90.128.1/32", "10.9.0.0/16"));
  EXPECT_THAT(manager_->GetPeer(1)->allowed_ips, ElementsAre("100.90.128.1/32", "10.9.0.0/16"));
}

// A text the device refuses (a server entry "/32") leaves the site as it
// was: on its peer with everything it owned, its claims and its records; the
// other claimant of its shared subnet does not get it. With a new key the
// half-made peer of that key goes too.
TEST_F(PeerManagerTest, AFailedUpdateLeavesTheSiteOnItsPeer) {
  // Both cases share one manager, so each round ends by removing both sites; the second round
  // would otherwise start with claims left by the first.
  for (const bool new_key : {true, false}) {
    SCOPED_TRACE(new_key ? "new key" : "same key");
    SiteConfig site = Site(1, {"10.5.0.0/16", "10.1.0.0/16"});
    site.aliases = {{"db.hq", "10.1.0.7"}};
    ASSERT_TRUE(manager_->AddPeer(site));
    SiteConfig other = Site(2, {"10.5.0.0/16"});
    ASSERT_TRUE(manager_->AddPeer(other));
    // Taken before the failing update, with the allowed IPs the manager computed, as the reference
    // for what must survive it.
    const SiteConfig stored = *manager_->GetPeer(1);

    SiteConfig update = stored;
    if (new_key) update.public_key = testing::NewSiteKey();
    update.server_ip = "";
    update.remote_subnets = {"10.9.0.0/16"};
    update.aliases = {{"new.hq", "10.9.0.1"}};
    EXPECT_FALSE(manager_->UpdatePeer(update));

    auto peers = wg_.Peers();
    // In the new-key round a leftover half-made peer would make this 3.
    EXPECT_EQ(peers.size(), 2u);
    EXPECT_THAT(peers[site.public_key].allowed_ips,
                UnorderedElementsAre("100.90.128.1/32", "10.5.0.0/16", "10.1.0.0/16", "10.1.0.7/32"));
    EXPECT_THAT(peers[other.public_key].allowed_ips, ElementsAre("100.90.128.2/32"));
    EXPECT_EQ(manager_->GetPeer(1)->public_key, site.public_key);
    EXPECT_EQ(manager_->GetPeer(1)->allowed_ips, stored.allowed_ips);
    EXPECT_THAT(Resolve("db.hq."), ElementsAre("10.1.0.7"));
    EXPECT_THAT(Resolve("new.hq."), IsEmpty());

    // The claims are as they were: dropping the shared subnet now hands it over.
    SiteConfig good = stored;
    good.remote_subnets = {"10.1.0.0/16"};
    ASSERT_TRUE(manager_->UpdatePeer(good));
    EXPECT_THAT(OnDevice(other).allowed_ips, UnorderedElementsAre("100.90.128.2/32", "10.5.0.0/16"));
    EXPECT_THAT(OnDevice(site).allowed_ips, UnorderedElementsAre("100.90.128.1/32", "10.1.0.0/16", "10.1.0.7/32"));
    ASSERT_TRUE(manager_->RemovePeer(1));
    ASSERT_TRUE(manager_->RemovePeer(2));
    ASSERT_THAT(wg_.Peers(), IsEmpty());
  }
}

// The server answers every repeat of a peer request: a site added again is
// updated, its old key's peer, subnets and alias records gone.
TEST_F(PeerManagerTest, AddingAStoredSiteAgainUpdatesIt) {
  SiteConfig site = Site(1, {"10.1.0.0/16"});
  site.aliases = {{"old.hq", "10.1.0.7"}};
  ASSERT_TRUE(manager_->AddPeer(site));
  // Lists the subnet site 1 already owns, so this claim waits until site 1 is updated to another
  // subnet below.
  SiteConfig other = Site(2, {"10.1.0.0/16"});
  ASSERT_TRUE(manager_->AddPeer(other));
  ASSERT_TRUE(manager_->AddPeer(site)) << "the same record again";
  EXPECT_EQ(wg_.Peers().size(), 2u);

  // Site() makes a new key, so this is the same site ID with another key, subnet and alias. The
  // device must still end with two peers, not three.
  SiteConfig again = Site(1, {"10.9.0.0/16"});
  again.aliases = {{"new.hq", "10.9.0.7"}};
  ASSERT_TRUE(manager_->AddPeer(again));
  auto peers = wg_.Peers();
  EXPECT_EQ(peers.size(), 2u);
  EXPECT_FALSE(peers.contains(site.public_key));
  EXPECT_THAT(peers[again.public_key].allowed_ips,
              UnorderedElementsAre("100.90.128.1/32", "10.9.0.0/16", "10.9.0.7/32"));
  EXPECT_THAT(peers[other.public_key].allowed_ips, UnorderedElementsAre("100.90.128.2/32", "10.1.0.0/16"));
  EXPECT_THAT(manager_->GetPeer(1)->allowed_ips, ElementsAre("100.90.128.1/32", "10.9.0.0/16", "10.9.0.7/32"));
  EXPECT_THAT(Resolve("old.hq."), IsEmpty());
  EXPECT_THAT(Resolve("new.hq."), ElementsAre("10.9.0.7"));
  EXPECT_EQ(Statuses().size(), 2u);
}

TEST_F(PeerManagerTest, UpdateWithTheSameKeyKeepsThePeerAndItsLocalEndpoint) {
  SiteConfig site = Site(1, {"10.1.0.0/16"});
  site.relay_endpoint = "198.18.0.50";
  ASSERT_TRUE(manager_->AddPeer(site));
  SiteConfig update = site;
  update.relay_endpoint = "";
  // An endpoint that names its port keeps it: 4500 reaches the device, not the 51820 given to one
  // without.
  update.endpoint = "192.0.2.77:4500";
  update.remote_subnets = {"10.1.0.0/16", "10.3.0.0/16"};
  ASSERT_TRUE(manager_->UpdatePeer(update));
  const DevicePeer peer = OnDevice(site);
  EXPECT_EQ(peer.endpoint, "192.0.2.77:4500");
  EXPECT_THAT(peer.allowed_ips, UnorderedElementsAre("100.90.128.1/32", "10.1.0.0/16", "10.3.0.0/16"));
  EXPECT_EQ(manager_->GetPeer(1)->relay_endpoint, "198.18.0.50") << "an empty relay endpoint keeps the stored one";
}

TEST_F(PeerManagerTest, UpdateWithoutAKeyOnlyReplacesTheAliases) {
  SiteConfig site = Site(1);
  site.aliases = {{"old.hq", "10.1.0.7"}};
  ASSERT_TRUE(manager_->AddPeer(site));
  SiteConfig update = site;
  update.public_key = "";
  update.aliases = {{"new.hq", "10.1.0.8"}};
  // Must have no effect: without a key only the alias records are changed. The stored record keeps
  // old.hq while DNS now answers new.hq.
  update.remote_subnets = {"10.1.0.0/16"};
  ASSERT_TRUE(manager_->UpdatePeer(update));
  EXPECT_THAT(Resolve("old.hq."), IsEmpty());
  EXPECT_THAT(Resolve("new.hq."), ElementsAre("10.1.0.8"));
  auto stored = manager_->GetPeer(1);
  EXPECT_THAT(stored->remote_subnets, IsEmpty()) << "the stored record is unchanged";
  EXPECT_EQ(stored->aliases, site.aliases);
}

TEST_F(PeerManagerTest, UpdateReleasesDroppedEntriesToOtherClaimants) {
  ASSERT_TRUE(manager_->AddPeer(Site(1, {"10.5.0.0/16"})));
  SiteConfig second = Site(2, {"10.5.0.0/16"});
  ASSERT_TRUE(manager_->AddPeer(second));
  // Read back from the manager because the first config was a temporary. A new Site(1) would carry
  // another key and test replacement instead of an update in place.
  SiteConfig update = *manager_->GetPeer(1);
  update.remote_subnets = {};
  ASSERT_TRUE(manager_->UpdatePeer(update));
  EXPECT_THAT(OnDevice(second).allowed_ips, UnorderedElementsAre("100.90.128.2/32", "10.5.0.0/16"));
}

TEST_F(PeerManagerTest, SubnetsOfAStoredSite) {
  SiteConfig site = Site(1);
  ASSERT_TRUE(manager_->AddPeer(site));
  ASSERT_TRUE(manager_->AddRemoteSubnet(1, "10.4.0.0/16"));
  // Adding a subnet twice succeeds and stores it once, so the single removal below is enough to
  // clear it.
  ASSERT_TRUE(manager_->AddRemoteSubnet(1, "10.4.0.0/16"));
  EXPECT_THAT(manager_->GetPeer(1)->remote_subnets, ElementsAre("10.4.0.0/16"));
  EXPECT_THAT(OnDevice(site).allowed_ips, UnorderedElementsAre("100.90.128.1/32", "10.4.0.0/16"));
  ASSERT_TRUE(manager_->RemoveRemoteSubnet(1, "10.4.0.0/16"));
  EXPECT_THAT(manager_->GetPeer(1)->remote_subnets, IsEmpty());
  EXPECT_THAT(OnDevice(site).allowed_ips, ElementsAre("100.90.128.1/32"));
}

// Every alias of the name goes with its record and its /32, unless another
// alias of the site keeps the address.
TEST_F(PeerManagerTest, RemoveAliasDropsEveryEntryOfTheNameWithItsRecordAndAddress) {
  SiteConfig site = Site(1);
  ASSERT_TRUE(manager_->AddPeer(site));
  ASSERT_TRUE(manager_->AddAlias(1, "app.hq", "10.1.0.7"));
  ASSERT_TRUE(manager_->AddAlias(1, "app.hq", "10.1.0.8"));
  ASSERT_TRUE(manager_->AddAlias(1, "other.hq", "10.1.0.8"));
  EXPECT_THAT(Resolve("app.hq."), ElementsAre("10.1.0.7", "10.1.0.8"));
  EXPECT_THAT(OnDevice(site).allowed_ips, UnorderedElementsAre("100.90.128.1/32", "10.1.0.7/32", "10.1.0.8/32"));

  ASSERT_TRUE(manager_->RemoveAlias(1, "app.hq"));
  EXPECT_EQ(manager_->GetPeer(1)->aliases, (std::vector<Alias>{{"other.hq", "10.1.0.8"}}));
  EXPECT_THAT(Resolve("app.hq."), IsEmpty());
  EXPECT_THAT(Resolve("other.hq."), ElementsAre("10.1.0.8"));
  EXPECT_THAT(OnDevice(site).allowed_ips, UnorderedElementsAre("100.90.128.1/32", "10.1.0.8/32"));
  EXPECT_TRUE(manager_->RemoveAlias(1, "app.hq")) << "a name no alias has changes nothing";
}

// An update replaces the peer's allowed IPs with those the site owns now.
TEST_F(PeerManagerTest, UpdateTakesDroppedEntriesOffThePeer) {
  SiteConfig site = Site(1, {"10.1.0.0/16"});
  // The alias address lies outside the site's subnet, so its /32 is an entry of its own and its
  // removal can be told apart from the subnet's.
  site.aliases = {{"db.hq", "10.9.0.7"}};
  ASSERT_TRUE(manager_->AddPeer(site));
  SiteConfig update = site;
  update.remote_subnets = {"10.3.0.0/16"};
  update.aliases = {};
  ASSERT_TRUE(manager_->UpdatePeer(update));
  EXPECT_THAT(OnDevice(site).allowed_ips, UnorderedElementsAre("100.90.128.1/32", "10.3.0.0/16"));
}

// AddPeer is not among these calls, since an unknown ID is exactly what it accepts.
TEST_F(PeerManagerTest, OperationsOnAnUnknownSiteFail) {
  const std::string want = "peer with site ID 9 not found";
  EXPECT_EQ(manager_->RemovePeer(9).error().What(), want);
  EXPECT_EQ(manager_->UpdatePeer(Site(9)).error().What(), want);
  EXPECT_EQ(manager_->AddRemoteSubnet(9, "10.0.0.0/8").error().What(), want);
  EXPECT_EQ(manager_->RemoveRemoteSubnet(9, "10.0.0.0/8").error().What(), want);
  EXPECT_EQ(manager_->AddAlias(9, "a", "10.0.0.1").error().What(), want);
  EXPECT_EQ(manager_->RemoveAlias(9, "a").error().What(), want);
}

TEST_F(PeerManagerTest, KeepaliveForEveryPeerAndLaterOnes) {
  // With no peers there is nothing to fail, but the interval is remembered: the site added next
  // gets 5 without another call.
  EXPECT_THAT(manager_->UpdateAllPeersPersistentKeepalive(5), IsEmpty());
  SiteConfig first = Site(1);
  ASSERT_TRUE(manager_->AddPeer(first));
  EXPECT_EQ(OnDevice(first).keepalive, 5);
  SiteConfig second = Site(2);
  ASSERT_TRUE(manager_->AddPeer(second));
  EXPECT_THAT(manager_->UpdateAllPeersPersistentKeepalive(0), IsEmpty());
  EXPECT_EQ(OnDevice(first).keepalive, 0);
  EXPECT_EQ(OnDevice(second).keepalive, 0);
}

TEST_F(PeerManagerTest, PublicDNSResolvesLaterEndpoints) {
  internal::util::testing::DNSResponder dns;
  ASSERT_TRUE(dns.ok());
  dns.Set("site.test.", LDNS_RR_TYPE_A, {LDNS_RCODE_NOERROR, {"site.test. 60 IN A 192.0.2.44"}});
  // Set before AddPeer, because the endpoint name is looked up for the peer being added. The
  // answer has no port, so 51820 is appended.
  manager_->SetPublicDNS({dns.address()});
  SiteConfig site = Site(1);
  site.endpoint = "site.test";
  ASSERT_TRUE(manager_->AddPeer(site));
  EXPECT_EQ(OnDevice(site).endpoint, "192.0.2.44:51820");
}

TEST_F(PeerManagerTest, TheOptimiserRunsBesideSiteChanges) {
  // A manager of its own, with an interval of 200 microseconds, so that the optimiser can run many
  // times during the twenty rounds.
  PeerManager manager(PeerManagerOptions{
      .device = wg_.shared(),
      .private_key = wireguard::PrivateKey::Generate(),
      .status = status_,
      .optimizer_interval = std::chrono::microseconds(200),
  });
  manager.Start();
  for (int round = 0; round < 20; ++round) {
    // Both sites list the same subnet, so ownership changes hands in every round: site 1 claims it
    // first, and removing site 1 passes it to site 2.
    ASSERT_TRUE(manager.AddPeer(Site(1, {"10.5.0.0/16"})));
    ASSERT_TRUE(manager.AddPeer(Site(2, {"10.5.0.0/16"})));
    ASSERT_TRUE(manager.AddRemoteSubnet(2, "10.6.0.0/16"));
    ASSERT_TRUE(manager.RemovePeer(1));
    ASSERT_TRUE(manager.RemovePeer(2));
  }
  manager.Close();
  EXPECT_THAT(wg_.Peers(), IsEmpty());
}

TEST_F(PeerManagerTest, StartAndCloseTheOptimiser) {
  ASSERT_TRUE(manager_->AddPeer(Site(1, {"10.5.0.0/16"})));
  ASSERT_TRUE(manager_->AddPeer(Site(2, {"10.5.0.0/16"})));
  manager_->Start();
  manager_->Close();
  // A second Close must be harmless.
  manager_->Close();
  EXPECT_EQ(manager_->GetAllPeers().size(), 2u) << "closing keeps the sites for the engine's teardown";
}

}  // namespace
}  // namespace korvel::engine::peers
