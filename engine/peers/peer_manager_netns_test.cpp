// The peer manager's routes in the kernel: a TUN interface in a namespace of
// the test's own, read back with `ip -j route`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/api/api.h"
#include "engine/internal/network/interface.h"
#include "engine/internal/network/settings.h"
#include "engine/peers/peer_manager.h"
#include "engine/peers/peers_test_support.h"
#include "lib/json/json.h"
#include "tests/fixtures/netns/netns.h"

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
  void TearDown() override { internal::network::ClearNetworkSettings(); }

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

  testing::TestDevice wg_;
  std::unique_ptr<korvel::testing::TestNamespace> ns_;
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

}  // namespace
}  // namespace korvel::engine::peers
