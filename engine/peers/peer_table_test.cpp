/*
 * Checks PeerTable from two sides after a call: the owner recorded for a CIDR, and the allowed IPs
 * the device itself reports for each peer. Add puts sites in place, and the site added first owns
 * a CIDR they share. The optimiser gets fixed qualities and time points, so a test crosses the
 * hold without sleeping. Device failures are provoked by spoiling a field of a stored site after
 * its peer has been written.
 */
#include "engine/peers/peer_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/peers/peers_test_support.h"
#include "engine/peers/wireguard_config.h"

namespace korvel::engine::peers {
namespace {

using std::chrono::milliseconds;
using testing::Direct;
using testing::Relayed;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using Clock = AllowedIpOwners::Clock;

class PeerTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The table shares the fixture's device, so OnDevice reads back what PeerTable wrote.
    table_.device = wg_.shared();
    table_.private_key = wireguard::PrivateKey::Generate();
  }

  // Stores a site with the given allowed IPs after its server entry, claimed
  // and written as the peer manager adds one.
  SiteConfig& Add(int64_t site_id, std::vector<std::string> cidrs) {
    SiteConfig site;
    site.site_id = site_id;
    site.public_key = testing::NewSiteKey();
    // The id becomes the last octet, so test sites need ids that fit one: site 2 gets
    // 100.90.128.2.
    site.server_ip = "100.90.128." + std::to_string(site_id);
    site.allowed_ips = {site.server_ip + "/32"};
    for (std::string& cidr : cidrs) site.allowed_ips.push_back(std::move(cidr));
    // The server entry is claimed like any other CIDR, and all claims come before Owned is asked
    // below.
    for (const std::string& cidr : site.allowed_ips) table_.owners.Claim(site_id, cidr);
    // The peer is written with the owned CIDRs only, while the stored site keeps its full list,
    // the same split RepushPromoted makes.
    SiteConfig owned = site;
    owned.allowed_ips = table_.owners.Owned(site_id);
    EXPECT_TRUE(ConfigurePeer(*table_.device, owned, table_.private_key, false, 0, {}));
    return table_.peers[site_id] = site;
  }

  // Finds the peer by the key stored now. Once a test overwrites public_key, the device's peer no
  // longer matches and the list comes back empty; a site not stored makes at() throw.
  std::vector<std::string> OnDevice(int64_t site_id) {
    return wg_.Peers()[table_.peers.at(site_id).public_key].allowed_ips;
  }

  // Qualities the optimiser asks for; counts the lookups.
  QualityOf Qualities(std::map<int64_t, ConnectionQuality> qualities) {
    // The map is captured by value because the returned function outlives the argument. A site
    // left out of it reads as disconnected.
    return [this, qualities](int64_t site_id) {
      ++lookups_[site_id];
      auto it = qualities.find(site_id);
      return it == qualities.end() ? ConnectionQuality{} : it->second;
    };
  }

  testing::TestDevice wg_;
  PeerTable table_;
  std::map<int64_t, int> lookups_;
};

TEST_F(PeerTableTest, OnlyTheOwnersPeerCarriesASharedCIDR) {
  Add(1, {"10.5.0.0/16"});
  Add(2, {"10.5.0.0/16", "10.6.0.0/16"});
  EXPECT_THAT(OnDevice(1), UnorderedElementsAre("100.90.128.1/32", "10.5.0.0/16"));
  EXPECT_THAT(OnDevice(2), UnorderedElementsAre("100.90.128.2/32", "10.6.0.0/16"));
  EXPECT_THAT(table_.WireGuardAllowedIPs(2), ElementsAre("100.90.128.2/32", "10.6.0.0/16", "100.90.128.2/32"))
      << "the server entry first, then every owned CIDR";
  EXPECT_THAT(table_.WireGuardAllowedIPs(9), IsEmpty());
}

// Site 2's first call adds the CIDR to its list without a device write, as site 1 owns it. The
// repeated call returns early, which is why one list entry is expected.
TEST_F(PeerTableTest, AddAllowedIpWritesOnlyForTheOwner) {
  Add(1, {});
  Add(2, {});
  ASSERT_TRUE(table_.AddAllowedIp(1, "10.7.0.0/16"));
  ASSERT_TRUE(table_.AddAllowedIp(2, "10.7.0.0/16"));
  ASSERT_TRUE(table_.AddAllowedIp(2, "10.7.0.0/16"));
  EXPECT_THAT(OnDevice(1), UnorderedElementsAre("100.90.128.1/32", "10.7.0.0/16"));
  EXPECT_THAT(OnDevice(2), ElementsAre("100.90.128.2/32"));
  EXPECT_THAT(table_.peers[2].allowed_ips, ElementsAre("100.90.128.2/32", "10.7.0.0/16")) << "listed once";

  auto missing = table_.AddAllowedIp(9, "10.7.0.0/16");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "peer with site ID 9 not found");
  EXPECT_EQ(table_.RemoveAllowedIp(9, "10.7.0.0/16").error().What(), "peer with site ID 9 not found");
}

// Both peers must change: site 1's is rewritten with what it has left, and site 2's gains the CIDR
// that the release handed over.
TEST_F(PeerTableTest, RemovingTheOwnersClaimPromotesTheOtherSite) {
  testing::LogCapture log;
  Add(1, {"10.5.0.0/16", "10.9.0.0/16"});
  Add(2, {"10.5.0.0/16"});
  ASSERT_TRUE(table_.RemoveAllowedIp(1, "10.5.0.0/16"));
  EXPECT_THAT(OnDevice(1), UnorderedElementsAre("100.90.128.1/32", "10.9.0.0/16"));
  EXPECT_THAT(OnDevice(2), UnorderedElementsAre("100.90.128.2/32", "10.5.0.0/16"));
  EXPECT_EQ(table_.owners.Owner("10.5.0.0/16"), 2);
  EXPECT_THAT(log.Text(), HasSubstr("Promoted peer 2 to owner of IP 10.5.0.0/16"));
}

// The list and the peer part ways here: the address leaves the stored list, yet RemoveAllowedIp
// adds it again to the entries the peer keeps.
TEST_F(PeerTableTest, RemovingTheServerAddressKeepsItOnThePeer) {
  Add(1, {"10.9.0.0/16"});
  ASSERT_TRUE(table_.RemoveAllowedIp(1, "100.90.128.1/32"));
  EXPECT_THAT(OnDevice(1), UnorderedElementsAre("100.90.128.1/32", "10.9.0.0/16"));
  EXPECT_THAT(table_.peers[1].allowed_ips, ElementsAre("10.9.0.0/16"));
  EXPECT_TRUE(table_.RemoveAllowedIp(1, "10.1.0.0/16")) << "a CIDR the site does not list changes nothing";
}

TEST_F(PeerTableTest, RepushWritesEveryOwnedCIDROfStoredSites) {
  Add(1, {"10.5.0.0/16"});
  Add(2, {"10.5.0.0/16"});
  // Releasing directly on owners promotes site 2 in the record but leaves the device behind, which
  // is the gap the repush has to close. Site 9 is not stored and must be skipped.
  table_.owners.Release(1, "10.5.0.0/16");
  table_.RepushPromoted({2, 9}, [](int64_t) { return false; });
  EXPECT_THAT(OnDevice(2), UnorderedElementsAre("100.90.128.2/32", "10.5.0.0/16"));
}

TEST_F(PeerTableTest, TheOptimiserMovesACIDRToTheBetterPathOnTheDevice) {
  Add(1, {"10.5.0.0/16"});
  Add(2, {"10.5.0.0/16"});
  const Clock::time_point start = Clock::now();
  // Direct at 50 ms beats relayed at 5 ms because the path state is compared before the RTT.
  table_.OptimizeRoutes(Qualities({{1, Relayed(5)}, {2, Direct(50)}}), start);
  EXPECT_EQ(table_.owners.Owner("10.5.0.0/16"), 2);
  EXPECT_EQ(table_.owners.LastOwnerChange("10.5.0.0/16"), start);
  EXPECT_THAT(OnDevice(1), ElementsAre("100.90.128.1/32"));
  EXPECT_THAT(OnDevice(2), UnorderedElementsAre("100.90.128.2/32", "10.5.0.0/16"));

  // Much faster but within the hold: stays; after it: moves back.
  auto faster = Qualities({{1, Direct(5)}, {2, Direct(50)}});
  // The gain is large enough, since 5 ms lies below the limit of 50 - 10 = 40 ms. That leaves the
  // hold to decide: 29 s is too short, and exactly 30 s is enough.
  table_.OptimizeRoutes(faster, start + seconds(29));
  EXPECT_EQ(table_.owners.Owner("10.5.0.0/16"), 2);
  table_.OptimizeRoutes(faster, start + seconds(30));
  EXPECT_EQ(table_.owners.Owner("10.5.0.0/16"), 1);
  EXPECT_THAT(OnDevice(1), UnorderedElementsAre("100.90.128.1/32", "10.5.0.0/16"));
}

// Each CIDR here, server entries included, has a single claimant, so the pass skips it before any
// quality lookup, however good the other site's path is.
TEST_F(PeerTableTest, TheOptimiserNeverLooksAtACIDROfOneSite) {
  Add(1, {"10.5.0.0/16"});
  Add(2, {"10.6.0.0/16"});
  table_.OptimizeRoutes(Qualities({{1, Direct(90)}, {2, Direct(1)}}), Clock::now());
  EXPECT_THAT(lookups_, IsEmpty());
  EXPECT_EQ(table_.owners.Owner("10.5.0.0/16"), 1);
}

TEST_F(PeerTableTest, AFailedRemovalLeavesTheOldOwnerAndTheMoveTime) {
  testing::LogCapture log;
  Add(1, {"10.5.0.0/16"});
  Add(2, {"10.5.0.0/16"});
  // A server address the device rejects makes the old owner's rewrite fail.
  table_.peers[1].server_ip = "not-an-address";
  const Clock::time_point start = Clock::now();
  table_.OptimizeRoutes(Qualities({{1, Relayed(5)}, {2, Direct(50)}}), start);
  EXPECT_EQ(table_.owners.Owner("10.5.0.0/16"), 1);
  // Still unset, so the failed attempt does not hold back the next one.
  EXPECT_EQ(table_.owners.LastOwnerChange("10.5.0.0/16"), std::nullopt);
  EXPECT_THAT(OnDevice(2), ElementsAre("100.90.128.2/32")) << "the new owner's peer is not touched";
  EXPECT_THAT(log.Text(), HasSubstr("Failed to transfer ownership of 10.5.0.0/16 from site 1 to site 2: remove IP "
                                    "10.5.0.0/16 from site 1: failed to remove allowed IP from WireGuard peer: "));

  // Called directly, the transfer returns the error that the optimiser pass only logs.
  auto moved = table_.TransferOwnership("10.5.0.0/16", 1, 2);
  ASSERT_FALSE(moved);
  EXPECT_EQ(table_.owners.Owner("10.5.0.0/16"), 1);
}

// A CIDR the new owner's peer refuses goes back to the old owner's peer: no
// peer carrying it would black-hole its traffic.
TEST_F(PeerTableTest, AFailedAdditionRestoresTheOldOwner) {
  Add(1, {"10.5.0.0/16"});
  Add(2, {"10.5.0.0/16"});
  // Changed in the table alone, after the peer was written: the removal from site 1 goes through
  // and the addition to site 2 is the step that fails.
  table_.peers[2].public_key = "not base64!";
  auto moved = table_.TransferOwnership("10.5.0.0/16", 1, 2);
  ASSERT_FALSE(moved);
  EXPECT_THAT(moved.error().What(), ::testing::StartsWith("add IP 10.5.0.0/16 to site 2: "));
  EXPECT_EQ(table_.owners.Owner("10.5.0.0/16"), 1);
  EXPECT_THAT(OnDevice(1), UnorderedElementsAre("100.90.128.1/32", "10.5.0.0/16"));
}

// Site 5 has a claim but no entry in peers, so site 1's peer is rewritten and the step that adds
// the CIDR is skipped.
TEST_F(PeerTableTest, ATransferToASiteNoLongerStoredOnlyRecordsIt) {
  Add(1, {"10.5.0.0/16"});
  table_.owners.Claim(5, "10.5.0.0/16");
  ASSERT_TRUE(table_.TransferOwnership("10.5.0.0/16", 1, 5));
  EXPECT_EQ(table_.owners.Owner("10.5.0.0/16"), 5);
  EXPECT_THAT(OnDevice(1), ElementsAre("100.90.128.1/32"));
}

}  // namespace
}  // namespace korvel::engine::peers
