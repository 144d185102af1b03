// The exit node against the real engine in namespaces
// (peers_netns_test_support.h): wherever the control server moves it (another
// secondary address, server address or endpoint, by its own message or a
// synchronisation), a UDP echo and a TCP flow go through its translation with
// the current secondary address, and nothing of an earlier place is left: no
// address, route, allowed IP, rule or alias record. A connect that fails half
// way takes its address out again; the disconnect leaves nothing at all.
#include <gtest/gtest.h>

#include "engine/client/peers_netns_test_support.h"
#include "lib/wireguard/testing/channel.h"

namespace korvel::engine::client {
namespace {

using namespace std::chrono_literals;
using json::Json;

// Where the exit node is and how we reach it.
struct Place {
  std::string tunnel;    // our secondary address
  std::string server;    // its address inside the tunnel
  std::string endpoint;  // as the message gives it
  std::string reached;   // the endpoint our peer then has
};

const Place kFirst{"198.19.110.2", "198.19.9.1", "198.18.0.2", "198.18.0.2:51832"};

class ExitNodeNetnsTest : public PeersNetnsTest {
 protected:
  const Strings kSiteRoutes = {"198.19.5.0/24", "198.19.5.1", "198.19.6.0/24", "198.19.6.1"};
  Json Sites() { return {SiteRecord(7, {"198.19.5.0/24"}), SiteRecord(8, {"198.19.6.0/24"})}; }

  Json ExitNodeAt(const Place& place, Strings aliases = {"exit.site.test"}) {
    Json node = ExitNode();
    node["tunnelIP"] = place.tunnel;
    node["serverIP"] = place.server;
    node["endpoint"] = place.endpoint;
    node["aliases"] = aliases;
    return node;
  }

  // The rules beyond those of the run without an exit node, the addresses of
  // the place written as "server" and "tunnel": any rule of an earlier place
  // shows with its own address.
  Strings ExitRules(const Place& place) {
    std::multiset<std::string> rest;
    for (const auto& address : ClientTestAccess::MiddleDevice(*engine_)->RuleDestinations()) {
      rest.insert(address.ToString());
    }
    for (const std::string& address : baseline_rules_) rest.erase(rest.find(address));
    Strings out;
    for (const std::string& address : rest) {
      out.push_back(address == place.server ? "server" : address == place.tunnel ? "tunnel" : address);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  Strings SecondaryAddressesInSettings() {
    Strings out;
    for (const auto& address : internal::network::GetSettings().IPv4Addresses) {
      if (address.starts_with("198.19.110.")) out.push_back(address);
    }
    return out;
  }

  void ExpectConnectedAt(const Place& place) {
    const std::string e = peers_[2].public_key;
    EXPECT_EQ(Addresses(), (Strings{"198.19.100.2", place.tunnel}));
    Strings routes = kSiteRoutes;
    routes.push_back(place.server);
    EXPECT_EQ(Routes(), WithDeviceRoutes(routes));
    EXPECT_EQ(AllowedIPs(e), Strings{place.server + "/32"});
    EXPECT_EQ(PeerEndpoint(e), place.reached);
    if (exit_rules_.empty()) exit_rules_ = ExitRules(place);
    EXPECT_EQ(ExitRules(place), exit_rules_);
    EXPECT_NE(std::find(exit_rules_.begin(), exit_rules_.end(), "server"), exit_rules_.end());
    const std::string echoed = Must(kOurs, {"/usr/bin/python3", "-c", kEchoClient, place.server});
    EXPECT_NE(echoed.find("echo " + place.tunnel + " ping"), std::string::npos) << echoed << LogCapture::Get().All();
    EXPECT_NE(echoed.find("tcp " + place.tunnel + " flow"), std::string::npos) << echoed;
    EXPECT_EQ(Answer("exit.site.test"), place.server);
    EXPECT_EQ(SecondaryAddressesInSettings(), Strings{place.tunnel});
    EXPECT_TRUE(engine_->LocalAPI().GetStatus().ExitNode.has_value());
    ExpectBothSitesReachable();
  }
  void ExpectNoExitNode() {
    EXPECT_EQ(Addresses(), Strings{"198.19.100.2"});
    EXPECT_EQ(Routes(), WithDeviceRoutes(kSiteRoutes));
    EXPECT_FALSE(HasPeer(peers_[2].public_key));
    EXPECT_EQ(ExitRules(kFirst), Strings{});
    EXPECT_TRUE(Unanswered("exit.site.test"));
    EXPECT_EQ(SecondaryAddressesInSettings(), Strings{});
    EXPECT_FALSE(engine_->LocalAPI().GetStatus().ExitNode.has_value());
    ExpectBothSitesReachable();
  }

  void Connect() {
    MakeEngine();
    StartRun(NamespaceTunnel(BaseTunnel()));
    TrustEngineKey();
    SendAndExpectRoutes(ConnectMessage(Sites()), WithDeviceRoutes(kSiteRoutes));
    ASSERT_TRUE(Eventually([&] { return engine_->IsRegistered(); }, 20s));
    for (const auto& address : ClientTestAccess::MiddleDevice(*engine_)->RuleDestinations()) {
      baseline_rules_.push_back(address.ToString());
    }
  }

  Strings baseline_rules_;
  Strings exit_rules_;  // those of the first place, as ExitRules writes them
};

TEST_F(ExitNodeNetnsTest, MovesLeaveNothingOfTheEarlierPlace) {
  InOurs([&] {
    Connect();
    SendAndSettle({{"type", "client/wg/exitnode/connect"}, {"data", ExitNodeAt(kFirst)}});
    {
      SCOPED_TRACE("first connect");
      ExpectConnectedAt(kFirst);
    }

    // The same key each time: every change of place is a disconnect and a connect.
    const Place second_address{"198.19.110.3", "198.19.9.1", "198.18.0.2", "198.18.0.2:51832"};
    const Place other_server{"198.19.110.3", "198.19.9.2", "198.18.0.2", "198.18.0.2:51832"};
    const std::string other_way = "198.18.0.2:" + std::to_string(kExitSecondShimPort);
    const Place other_endpoint{"198.19.110.3", "198.19.9.2", other_way, other_way};
    struct Move {
      const char* what;
      Place to;
      bool by_sync;
    };
    for (const Move& move : {Move{"another secondary address", second_address, false},
                             Move{"another server address", other_server, false},
                             Move{"another endpoint", other_endpoint, false},
                             Move{"all back, by a synchronisation", kFirst, true}}) {
      SCOPED_TRACE(move.what);
      if (move.by_sync) {
        SendAndSettle({{"type", "client/sync"}, {"data", {{"sites", Sites()}, {"exitNode", ExitNodeAt(move.to)}}}});
      } else {
        SendAndSettle({{"type", "client/wg/exitnode/connect"}, {"data", ExitNodeAt(move.to)}});
      }
      ExpectConnectedAt(move.to);
    }

    // The same place again changes nothing; other aliases change only the records.
    SendAndSettle({{"type", "client/wg/exitnode/connect"}, {"data", ExitNodeAt(kFirst)}});
    ExpectConnectedAt(kFirst);
    SendAndSettle({{"type", "client/wg/exitnode/data/update"},
                   {"data", {{"oldAliases", {"exit.site.test"}}, {"newAliases", {"exit2.site.test"}}}}});
    EXPECT_EQ(Answer("exit2.site.test"), kFirst.server);
    EXPECT_TRUE(Unanswered("exit.site.test"));
    SendAndSettle({{"type", "client/wg/exitnode/connect"}, {"data", ExitNodeAt(kFirst, {"exit.site.test"})}});
    EXPECT_TRUE(Unanswered("exit2.site.test"));
    ExpectConnectedAt(kFirst);

    // A synchronisation without an exit node disconnects it.
    SendAndSettle({{"type", "client/sync"}, {"data", {{"sites", Sites()}}}});
    ExpectNoExitNode();
    ASSERT_TRUE(engine_->StopTunnel());
  });
}

// A connect whose WireGuard step fails leaves no secondary address, route,
// rule or record; the next connect then works as the first.
TEST_F(ExitNodeNetnsTest, FailedConnectTakesItsAddressOut) {
  InOurs([&] {
    Connect();
    std::shared_ptr<wireguard::Device> device = ClientTestAccess::Device(*engine_);
    auto refusing = wireguard::Device::Create(std::make_shared<wireguard::testing::ChannelTun>(),
                                              wireguard::testing::ChannelNetwork::Create()->NewBind(
                                                  *wireguard::IpAddress::Parse("192.0.2.1")));
    refusing->Close();
    ClientTestAccess::SetDevice(*engine_, refusing);
    SendAndSettle({{"type", "client/wg/exitnode/connect"}, {"data", ExitNodeAt(kFirst)}});
    ASSERT_TRUE(LogCapture::Get().Contains("failed to configure exit node peer")) << LogCapture::Get().All();
    ClientTestAccess::SetDevice(*engine_, device);
    ExpectNoExitNode();

    SendAndSettle({{"type", "client/wg/exitnode/connect"}, {"data", ExitNodeAt(kFirst)}});
    ExpectConnectedAt(kFirst);
    SendAndSettle({{"type", "client/wg/exitnode/disconnect"}, {"data", Json::object()}});
    ExpectNoExitNode();
    ASSERT_TRUE(engine_->StopTunnel());
  });
}

// The hole-punch exit nodes of a synchronisation: a node whose port, key or
// sites changed is taken up as the message has it; one no longer listed goes.
TEST_F(ExitNodeNetnsTest, SynchronisedRotationTakesChangedNodes) {
  InOurs([&] {
    Connect();
    auto hole_punch = ClientTestAccess::HolePunch(*engine_);
    ASSERT_TRUE(hole_punch);
    using internal::holepunch::ExitNode;
    auto rotation = [&] {
      std::vector<ExitNode> nodes = hole_punch->GetExitNodes();
      for (ExitNode& node : nodes) std::sort(node.SiteIds.begin(), node.SiteIds.end());
      std::sort(nodes.begin(), nodes.end(), [](const ExitNode& a, const ExitNode& b) { return a.Endpoint < b.Endpoint; });
      return nodes;
    };
    const std::string e = peers_[2].public_key, b = peers_[0].public_key;
    auto node = [](const std::string& endpoint, int port, const std::string& key, std::vector<int> sites) {
      return Json{{"endpoint", endpoint}, {"relayPort", port}, {"publicKey", key}, {"siteIds", sites}};
    };
    struct Step {
      const char* what;
      Json listed;
      std::vector<ExitNode> rotation;
    };
    const Step steps[] = {
        {"two new nodes",
         {node("198.18.0.2", 51832, e, {7}), node("198.18.0.3", 0, b, {8})},
         {{"198.18.0.2", 51832, e, {7}}, {"198.18.0.3", 21820, b, {8}}}},
        {"another port and more sites",
         {node("198.18.0.2", 51834, e, {8, 7}), node("198.18.0.3", 0, b, {8})},
         {{"198.18.0.2", 51834, e, {7, 8}}, {"198.18.0.3", 21820, b, {8}}}},
        {"another key; one node no longer listed", {node("198.18.0.2", 51834, b, {7, 8})}, {{"198.18.0.2", 51834, b, {7, 8}}}},
        {"the same again", {node("198.18.0.2", 51834, b, {8, 7})}, {{"198.18.0.2", 51834, b, {7, 8}}}},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.what);
      SendAndSettle({{"type", "client/sync"}, {"data", {{"sites", Sites()}, {"exitNodes", step.listed}}}});
      EXPECT_EQ(rotation(), step.rotation);
      EXPECT_EQ(Routes(), WithDeviceRoutes(kSiteRoutes));
    }
    ExpectBothSitesReachable();
    ASSERT_TRUE(engine_->StopTunnel());
  });
}

}  // namespace
}  // namespace korvel::engine::client
