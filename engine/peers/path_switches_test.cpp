#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "engine/api/api.h"
#include "engine/internal/holepunch/bind_test_support.h"
#include "engine/internal/network/settings.h"
#include "engine/internal/util/dns_responder_test_support.h"
#include "engine/peers/monitor/control_channel_test_support.h"
#include "engine/peers/peer_manager.h"
#include "engine/peers/peers_test_support.h"
#include "tests/fixtures/wait/eventually.h"

namespace korvel::engine::peers {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using internal::holepunch::testing::ReceivingBind;
using internal::holepunch::testing::UdpPeer;
using monitor::testing::RecordingChannel;

using korvel::testing::Eventually;

class PathSwitchesTest : public ::testing::Test {
 protected:
  void SetUp() override { internal::network::ClearNetworkSettings(); }
  void TearDown() override {
    if (manager_) manager_->Close();
    internal::network::ClearNetworkSettings();
  }

  PeerManager& Make(bool force_relay = false, std::chrono::nanoseconds rapid_test_timeout = 10s,
                    std::shared_ptr<internal::bind::SharedBind> shared_bind = nullptr,
                    std::chrono::nanoseconds attempt_timeout = 50ms) {
    monitor::PeerMonitorOptions monitor;
    monitor.testerDialer = [](std::string_view, std::string_view) -> Result<std::unique_ptr<monitor::ProbeConn>> {
      return Failf("no tunnel in these tests");
    };
    monitor.rapidTestInterval = 10ms;
    monitor.rapidTestTimeout = attempt_timeout;
    manager_ = std::make_unique<PeerManager>(PeerManagerOptions{
        .device = wg_.shared(),
        .private_key = wireguard::PrivateKey::Generate(),
        .local_ip = "100.90.128.100",
        .status = status_,
        .force_relay = force_relay,
        .shared_bind = std::move(shared_bind),
        .control = channel_,
        .monitor = std::move(monitor),
        .rapid_test_timeout = rapid_test_timeout,
    });
    return *manager_;
  }

  static SiteConfig Site(int64_t site_id, std::vector<std::string> subnets = {}) {
    SiteConfig site;
    site.site_id = site_id;
    site.name = "site-" + std::to_string(site_id);
    site.public_key = testing::NewSiteKey();
    site.endpoint = "192.0.2." + std::to_string(site_id) + ":51820";
    site.server_ip = "100.90.128." + std::to_string(site_id);
    site.remote_subnets = std::move(subnets);
    return site;
  }

  std::string EndpointOf(const SiteConfig& site) { return wg_.Peers()[site.public_key].endpoint; }
  api::PeerStatus StatusOf(int64_t site_id) { return status_->GetStatus().PeerStatuses.at(site_id); }

  testing::TestDevice wg_;
  std::shared_ptr<api::API> status_ = std::make_shared<api::API>("", "");
  std::shared_ptr<RecordingChannel> channel_ = std::make_shared<RecordingChannel>();
  std::unique_ptr<PeerManager> manager_;
};

TEST_F(PathSwitchesTest, RelayAndBackToDirect) {
  PeerManager& manager = Make();
  SiteConfig site = Site(1);
  ASSERT_TRUE(manager.AddPeer(site));

  manager.RelayPeer(1, "198.18.0.50", 0);
  EXPECT_EQ(EndpointOf(site), "198.18.0.50:21820");
  EXPECT_EQ(manager.GetPeer(1)->path.relayed(), "198.18.0.50:21820");
  EXPECT_EQ(manager.GetPeer(1)->relay_endpoint, "") << "the server's record stays as given";
  EXPECT_TRUE(manager.GetPeerMonitor()->IsPeerRelayed(1));
  manager.RelayPeer(1, "2001:db8::7", 4500);
  EXPECT_EQ(EndpointOf(site), "[2001:db8::7]:4500");

  ASSERT_TRUE(manager.UnRelayPeer(1, "192.0.2.9:51820", "192.0.2.9:51820"));
  EXPECT_EQ(EndpointOf(site), "192.0.2.9:51820");
  EXPECT_EQ(manager.GetPeer(1)->endpoint, "192.0.2.9:51820");
  EXPECT_FALSE(manager.GetPeerMonitor()->IsPeerRelayed(1));

  // An endpoint the device refuses is not stored: the site keeps its good one.
  EXPECT_FALSE(manager.UnRelayPeer(1, "", ""));
  EXPECT_FALSE(manager.UnRelayPeer(1, "192.0.2.9:51820\nremove=true", "192.0.2.9:51820\nremove=true"));
  EXPECT_EQ(manager.GetPeer(1)->endpoint, "192.0.2.9:51820");
  EXPECT_TRUE(wg_.Peers().contains(site.public_key));
  manager.RelayPeer(1, "198.18.0.51\nremove=true", 0);
  EXPECT_EQ(manager.GetPeer(1)->path.relayed(), "");
  EXPECT_EQ(EndpointOf(site), "192.0.2.9:51820");

  // Unknown sites change nothing; the unrelay still succeeds.
  manager.RelayPeer(9, "198.18.0.50", 0);
  EXPECT_TRUE(manager.UnRelayPeer(9, "192.0.2.9:51820", "192.0.2.9:51820"));
}

TEST_F(PathSwitchesTest, ALanEndpointWinsOverRelayAnswersUntilItIsLeft) {
  PeerManager& manager = Make();
  SiteConfig site = Site(2);
  ASSERT_TRUE(manager.AddPeer(site));
  manager.LocalPeer(2, "192.168.1.2:51820");
  EXPECT_EQ(EndpointOf(site), "192.168.1.2:51820");
  EXPECT_TRUE(StatusOf(2).IsLocal);

  manager.RelayPeer(2, "198.18.0.50", 0);
  EXPECT_TRUE(manager.UnRelayPeer(2, "192.0.2.99:51820", "192.0.2.99:51820"));
  EXPECT_EQ(EndpointOf(site), "192.168.1.2:51820") << "the LAN path stays";
  EXPECT_EQ(manager.GetPeer(2)->relay_endpoint, "");

  // Leaving it lands on the site's own endpoint, relayed before or not.
  manager.UnLocalPeer(2);
  EXPECT_EQ(EndpointOf(site), "192.0.2.2:51820");
  EXPECT_EQ(manager.GetPeer(2)->path.local(), "");
  EXPECT_FALSE(StatusOf(2).IsLocal);
  EXPECT_FALSE(manager.GetPeerMonitor()->IsPeerRelayed(2));
}

// The LAN tester takes names; the device only addresses. The name is
// resolved before the switch and only what the device took is stored: a
// name kept in the record would fail every later update of the site.
TEST_F(PathSwitchesTest, ALanEndpointGivenAsANameIsResolvedBeforeTheSwitch) {
  PeerManager& manager = Make();
  internal::util::testing::DNSResponder dns;
  ASSERT_TRUE(dns.ok());
  dns.Set("lan.test.", LDNS_RR_TYPE_A, {LDNS_RCODE_NOERROR, {"lan.test. 60 IN A 192.168.1.7"}});
  manager.SetPublicDNS({dns.address()});
  SiteConfig site = Site(1);
  ASSERT_TRUE(manager.AddPeer(site));

  manager.LocalPeer(1, "lan.test:51820");
  EXPECT_EQ(EndpointOf(site), "192.168.1.7:51820");
  EXPECT_EQ(manager.GetPeer(1)->path.local(), "192.168.1.7:51820");
  EXPECT_TRUE(StatusOf(1).IsLocal);
  EXPECT_EQ(StatusOf(1).Endpoint, "192.168.1.7:51820");

  manager.LocalPeer(1, "nowhere.test:51820");
  EXPECT_EQ(EndpointOf(site), "192.168.1.7:51820");
  EXPECT_EQ(manager.GetPeer(1)->path.local(), "192.168.1.7:51820")
      << "a name that does not resolve changes nothing";

  SiteConfig update = *manager.GetPeer(1);
  update.remote_subnets = {"10.7.0.0/16"};
  ASSERT_TRUE(manager.UpdatePeer(update));
  EXPECT_THAT(wg_.Peers()[site.public_key].allowed_ips, UnorderedElementsAre("100.90.128.1/32", "10.7.0.0/16"));
  EXPECT_EQ(EndpointOf(site), "192.168.1.7:51820");
}

// The fall back from a LAN endpoint resolves the site's endpoint without the
// manager's lock. A removal of the site meanwhile is final: no status row
// without a name, no relay mark.
TEST_F(PathSwitchesTest, AFallBackRacingTheSitesRemovalLeavesNothing) {
  PeerManager& manager = Make();
  internal::util::testing::DNSResponder dns;
  ASSERT_TRUE(dns.ok());
  std::atomic<bool> armed{false};
  dns.Set("site.test.", LDNS_RR_TYPE_A,
          {LDNS_RCODE_NOERROR, {"site.test. 60 IN A 192.0.2.44"}, false, [&] {
             if (armed.exchange(false)) {
               EXPECT_TRUE(manager.RemovePeer(3));
             }
           }});
  manager.SetPublicDNS({dns.address()});
  SiteConfig site = Site(3);
  site.endpoint = "site.test:51820";
  ASSERT_TRUE(manager.AddPeer(site));
  manager.LocalPeer(3, "192.168.1.3:51820");
  ASSERT_TRUE(StatusOf(3).IsLocal);

  armed = true;
  manager.UnLocalPeer(3);
  EXPECT_FALSE(armed) << "the removal ran while the endpoint was resolved";
  EXPECT_EQ(manager.GetPeer(3), std::nullopt);
  EXPECT_FALSE(status_->GetStatus().PeerStatuses.contains(3));
  EXPECT_FALSE(manager.GetPeerMonitor()->IsPeerRelayed(3));
  EXPECT_TRUE(wg_.Peers().empty());
}

// The status shows the path the peer was configured with.
TEST_F(PathSwitchesTest, TheStatusShowsTheRelayDecisionTaken) {
  PeerManager& manager = Make(/*force_relay=*/true);
  SiteConfig relayed = Site(1);
  relayed.relay_endpoint = "198.18.0.50";
  SiteConfig without_relay = Site(2);
  ASSERT_TRUE(manager.AddPeer(relayed));
  ASSERT_TRUE(manager.AddPeer(without_relay));
  EXPECT_EQ(EndpointOf(relayed), "198.18.0.50:21820");
  EXPECT_TRUE(StatusOf(1).IsRelay);
  EXPECT_EQ(EndpointOf(without_relay), "192.0.2.2:51820");
  EXPECT_FALSE(StatusOf(2).IsRelay);
  // The monitor knows the path too, so its results and an update keep it.
  EXPECT_TRUE(manager.GetPeerMonitor()->IsPeerRelayed(1));
  EXPECT_FALSE(manager.GetPeerMonitor()->IsPeerRelayed(2));
  SiteConfig updated = *manager.GetPeer(1);
  updated.remote_subnets.push_back("10.77.0.0/16");
  ASSERT_TRUE(manager.UpdatePeer(updated));
  EXPECT_EQ(EndpointOf(relayed), "198.18.0.50:21820");
}

// The rapid first test: with relaying forced it asks at once; a site it
// cannot test (no shared socket here, no LAN) gets a relay request too.
TEST_F(PathSwitchesTest, TheRapidFirstTestAsksForARelayWhenNoPathAnswers) {
  {
    PeerManager& manager = Make(/*force_relay=*/true);
    ASSERT_TRUE(manager.AddPeer(Site(1)));
    ASSERT_TRUE(Eventually([&] { return channel_->Of("client/wg/relay").size() == 1; }));
    EXPECT_EQ(channel_->Of("client/wg/relay")[0].data["siteId"], 1);
    manager.Close();
  }
  channel_ = std::make_shared<RecordingChannel>();
  PeerManager& manager = Make(false, 1s);
  ASSERT_TRUE(manager.AddPeer(Site(2)));
  ASSERT_TRUE(Eventually([&] { return channel_->Of("client/wg/relay").size() == 1; }));
  EXPECT_EQ(channel_->Of("client/wg/relay")[0].data["siteId"], 2);
}

// Sites added before the manager starts (a connect adds them all, then
// starts it) are tested for real: a LAN endpoint that answers wins over the
// public one, a public endpoint that answers keeps its site direct, and
// neither site is relayed.
TEST_F(PathSwitchesTest, TheRapidFirstTestBeforeTheStartFindsThePathsThatAnswer) {
  ReceivingBind ours;
  ReceivingBind lan;
  ReceivingBind direct;
  ASSERT_TRUE(ours.ok() && lan.ok() && direct.ok());
  // A LAN endpoint has one attempt: long enough for a loaded machine.
  PeerManager& manager = Make(false, 5s, ours.bind(), 1s);
  SiteConfig on_lan = Site(1);
  on_lan.endpoint = direct.address();
  on_lan.local_endpoints = {lan.address()};
  SiteConfig public_only = Site(2);
  public_only.endpoint = direct.address();
  ASSERT_TRUE(manager.AddPeer(on_lan));
  ASSERT_TRUE(manager.AddPeer(public_only));
  ASSERT_TRUE(Eventually([&] { return EndpointOf(on_lan) == lan.address(); }, 20s)) << EndpointOf(on_lan);
  ASSERT_TRUE(Eventually([&] { return manager.GetPeerMonitor()->RapidTestsUnderWay() == 0; }, 20s));
  EXPECT_TRUE(channel_->Of("client/wg/relay").empty()) << "a site whose path answers was relayed";
  EXPECT_EQ(EndpointOf(public_only), direct.address());
  ASSERT_EQ(channel_->Of("client/wg/local").size(), 1u);
  EXPECT_EQ(channel_->Of("client/wg/local")[0].data["siteId"], 1);
}

// A connect of thousands of sites tests every path at once, not one batch of
// tests after another: the sites' endpoint answers none until it holds a
// test from every site, and then each site is decided by its answer.
TEST_F(PathSwitchesTest, ThousandsOfNewSitesAreAllTestedTogether) {
  constexpr int kSites = 2000;
  ReceivingBind ours;
  UdpPeer sites;
  ASSERT_TRUE(ours.ok() && sites.ok());
  ASSERT_TRUE(sites.ReceiveBuffer(8 << 20));
  // An attempt and the bound outlast any machine: a test ends with its answer.
  PeerManager& manager = Make(false, 1h, ours.bind(), 1h);
  for (int64_t id = 1; id <= kSites; ++id) {
    SiteConfig site = Site(id);
    site.endpoint = sites.endpoint().ToString();
    site.server_ip = fmt::format("100.91.{}.{}", id / 250, id % 250 + 1);
    ASSERT_TRUE(manager.AddPeer(site));
  }
  // The first test of a site is one datagram; batches would hold the rest
  // back behind the first ones, which wait for their answers.
  std::vector<internal::holepunch::testing::Datagram> held;
  while (held.size() < static_cast<size_t>(kSites)) {
    auto test = sites.Receive(10s);
    ASSERT_TRUE(test) << held.size() << " of " << kSites << " tests out before any was answered";
    held.push_back(*std::move(test));
  }
  manager.Start();
  const auto answer = [&](const internal::holepunch::testing::Datagram& test) {
    ASSERT_EQ(test.data.size(), internal::bind::kMagicPacketSize);
    auto response = test.data;
    std::copy(internal::bind::kMagicResponseMarker.begin(), internal::bind::kMagicResponseMarker.end(),
              response.begin());
    sites.SendTo(test.from, response);
  };
  for (const auto& test : held) answer(test);
  // Tests the monitor makes once started are answered as they come.
  ASSERT_TRUE(Eventually([&] {
    while (auto test = sites.Receive(0ms)) answer(*test);
    return manager.GetPeerMonitor()->RapidTestsUnderWay() == 0;
  })) << manager.GetPeerMonitor()->RapidTestsUnderWay() << " tests still under way";
  EXPECT_TRUE(channel_->Of("client/wg/relay").empty()) << "a site whose path answered was relayed";
}

// The optimiser weighs the monitor's real results, and a status change runs
// a pass at once: the CIDR moves to the connected site.
TEST_F(PathSwitchesTest, AStatusChangeMovesASharedSubnetToTheBetterPath) {
  PeerManager& manager = Make(false, 1ms);
  SiteConfig first = Site(1, {"10.5.0.0/16"});
  SiteConfig second = Site(2, {"10.5.0.0/16"});
  ASSERT_TRUE(manager.AddPeer(first));
  ASSERT_TRUE(manager.AddPeer(second));
  manager.Start();
  auto monitor = manager.GetPeerMonitor();
  monitor->HandleConnectionStatusChange(2, {.Connected = true, .RTT = 5ms});
  ASSERT_TRUE(Eventually([&] { return wg_.Peers()[second.public_key].allowed_ips.size() == 2; }));
  EXPECT_THAT(wg_.Peers()[second.public_key].allowed_ips, UnorderedElementsAre("100.90.128.2/32", "10.5.0.0/16"));
  EXPECT_THAT(wg_.Peers()[first.public_key].allowed_ips, UnorderedElementsAre("100.90.128.1/32"));

  // A removed site leaves nothing in the monitor; added again it starts fresh.
  ASSERT_TRUE(manager.RemovePeer(2));
  EXPECT_EQ(monitor->GetConnectionQuality(2).rtt, 0ns);
  EXPECT_FALSE(monitor->GetConnectionQuality(2).connected);
}

TEST_F(PathSwitchesTest, AfterCloseTheMonitorIsGone) {
  PeerManager& manager = Make();
  manager.Start();
  manager.Close();
  EXPECT_EQ(manager.GetPeerMonitor(), nullptr);
  EXPECT_TRUE(manager.TriggerProbe(task::Context::Background()));
  manager.SetExitNode("198.18.9.9", "198.18.5.5");
  manager.ClearExitNode();
  ASSERT_TRUE(manager.AddPeer(Site(1)));
}

}  // namespace
}  // namespace korvel::engine::peers
