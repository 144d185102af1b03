// The peer, data, sync and exit-node messages against the real engine in
// namespaces (peers_netns_test_support.h). After every message the test
// waits for the engine's routes and checks the allowed IPs of every peer on
// our UAPI socket, so each message changes exactly what it should.
#include <gtest/gtest.h>

#include "engine/client/peers_netns_test_support.h"

namespace korvel::engine::client {
namespace {

using namespace std::chrono_literals;
using json::Json;

// Sends control messages from the test's server to a running engine and compares the kernel
// routes, the WireGuard allowed IPs, the DNS answers and real traffic with what each message
// should leave. Both tests first make the engine, start a run and call TrustEngineKey, since the
// peers cannot accept the engine's traffic before they know its key. State then carries over from
// one message to the next, so an expected list holds only at its place in the sequence. The first
// test walks connect, data, peer, sync and exit-node messages by hand; the second runs a table of
// steps through one common set of checks.
TEST_F(PeersNetnsTest, MessagesChangeExactlyWhatTheyShould) {
  InOurs([&] {
    Client& engine = MakeEngine();
    TunnelConfig tunnel = BaseTunnel();
    // AllowedIPs, AllowedIPsOfAll and HasPeer read the device with "wg show korvel", which needs
    // this socket.
    tunnel.EnableUAPI = true;
    tunnel.DNS = "127.0.0.1";
    // Unanswered counts on this upstream giving no reply: the proxy then stays silent and dig ends
    // empty after one second.
    tunnel.UpstreamDNS = {"127.0.0.1:53"};
    tunnel.MatchDomains = {"*.site.test"};
    StartRun(tunnel);
    TrustEngineKey();
    // Public keys of site 7, site 8 and the exit node, in the order SetUp fills peers_; "wg show"
    // output is looked up by key.
    const std::string b = peers_[0].public_key, c = peers_[1].public_key, e = peers_[2].public_key;
    // These routes stay from connect to the end whatever the sites do, so each expected list has
    // to include them.
    const Strings device_routes = {"100.90.128.0/24", "198.19.100.0/24", "198.19.200.0/24"};
    // The result is sorted as strings because Routes() is, and the direct comparisons further down
    // depend on the same order.
    auto with = [&](Strings more) {
      more.insert(more.end(), device_routes.begin(), device_routes.end());
      std::sort(more.begin(), more.end());
      return more;
    };

    // Both sites claim 198.19.50.0/24: it sits on exactly one peer.
    Json connect = {{"type", "client/wg/connect"},
                    {"data",
                     {{"tunnelIP", "198.19.100.2/24"},
                      {"utilitySubnet", "198.19.200.0/24"},
                      {"sites", {SiteRecord(7, {"198.19.5.0/24", "198.19.50.0/24"}),
                                 SiteRecord(8, {"198.19.6.0/24", "198.19.50.0/24"})}}}}};
    SendAndExpectRoutes(connect, with({"198.19.5.0/24", "198.19.5.1", "198.19.50.0/24", "198.19.6.0/24", "198.19.6.1"}));
    ASSERT_TRUE(Eventually([&] { return engine.IsRegistered(); }, 20s));
    // Site 7's own allowed IPs: the shared subnet is left out, the optimiser may move it.
    auto own_b = [&](const AllowedIPSnapshot& snapshot) {
      Strings on = IPsOf(snapshot, b);
      std::erase(on, "198.19.50.0/24");
      return on;
    };
    // SettledSnapshot returns its last read even if the subnet never settled, so the count of one
    // still has to be checked on the result.
    AllowedIPSnapshot snapshot = SettledSnapshot("198.19.50.0/24");
    EXPECT_EQ(PeersCarrying("198.19.50.0/24", snapshot), 1) << Json(snapshot).dump();
    // Kept as the baseline: after the data add for site 8, site 7's own list must still equal it.
    const Strings on_b = own_b(snapshot);
    ExpectBothSitesReachable();

    // Data add: a subnet and an alias of site 8, nothing of site 7.
    SendAndExpectRoutes({{"type", "client/wg/peer/data/add"},
                         {"data",
                          {{"siteId", 8},
                           {"remoteSubnets", {"198.19.60.0/24"}},
                           {"aliases", {{{"alias", "c.site.test"}, {"aliasAddress", "198.19.6.1"}}}}}}},
                        with({"198.19.5.0/24", "198.19.5.1", "198.19.50.0/24", "198.19.6.0/24", "198.19.6.1",
                              "198.19.60.0/24"}));
    snapshot = SettledSnapshot("198.19.50.0/24");
    EXPECT_EQ(own_b(snapshot), on_b);
    EXPECT_EQ(PeersCarrying("198.19.50.0/24", snapshot), 1) << Json(snapshot).dump();
    // The routes waited for above say nothing about the proxy's records, so the name is polled
    // separately.
    EXPECT_TRUE(Eventually([&] { return Resolves("c.site.test"); }));

    // Data update: old − new goes, new − old comes; a subnet in both stays.
    SendAndExpectRoutes(
        {{"type", "client/wg/peer/data/update"},
         {"data",
          {{"siteId", 8},
           {"oldRemoteSubnets", {"198.19.60.0/24", "198.19.6.0/24"}},
           {"newRemoteSubnets", {"198.19.61.0/24", "198.19.6.0/24", "198.19.61.0/24"}},
           {"oldAliases", {{{"alias", "c.site.test"}, {"aliasAddress", "198.19.6.1"}}}},
           {"newAliases", {{{"alias", "c2.site.test"}, {"aliasAddress", "198.19.6.1"}}}}}}},
        with({"198.19.5.0/24", "198.19.5.1", "198.19.50.0/24", "198.19.6.0/24", "198.19.6.1", "198.19.61.0/24"}));
    // Both aliases point to the same address, so this shows that the records are replaced by name:
    // the new one answers and the old one falls silent.
    EXPECT_TRUE(Eventually([&] { return Resolves("c2.site.test") && Unanswered("c.site.test"); }));
    Strings c_now = AllowedIPs(c);
    EXPECT_EQ(std::count(c_now.begin(), c_now.end(), "198.19.61.0/24"), 1) << Json(c_now).dump();
    EXPECT_EQ(std::count(c_now.begin(), c_now.end(), "198.19.6.0/24"), 1) << Json(c_now).dump();

    // Data remove.
    SendAndExpectRoutes({{"type", "client/wg/peer/data/remove"},
                         {"data",
                          {{"siteId", 8},
                           {"remoteSubnets", {"198.19.61.0/24"}},
                           {"aliases", {{{"alias", "c2.site.test"}}}}}}},
                        with({"198.19.5.0/24", "198.19.5.1", "198.19.50.0/24", "198.19.6.0/24", "198.19.6.1"}));
    EXPECT_TRUE(Eventually([&] { return Unanswered("c2.site.test"); }));
    ExpectBothSitesReachable();

    // Peer update: site 7 gives up the shared subnet, which stays routed for
    // site 8 and now sits on its peer.
    ASSERT_TRUE(Server().Send({{"type", "client/wg/peer/update"}, {"data", {{"siteId", 7}, {"remoteSubnets", {"198.19.5.0/24"}}}}}));
    // The route list is the same before and after this update, so waiting for routes could succeed
    // before the engine has handled it. Site 8's allowed IPs are polled instead.
    ASSERT_TRUE(Eventually([&] {
      Strings now = AllowedIPs(c);
      return std::count(now.begin(), now.end(), "198.19.50.0/24") == 1;
    }));
    snapshot = SettledSnapshot("198.19.50.0/24");
    const Strings b_now = IPsOf(snapshot, b);
    EXPECT_EQ(std::count(b_now.begin(), b_now.end(), "198.19.50.0/24"), 0) << Json(snapshot).dump();
    EXPECT_EQ(PeersCarrying("198.19.50.0/24", snapshot), 1) << Json(snapshot).dump();
    EXPECT_EQ(Routes(), with({"198.19.5.0/24", "198.19.5.1", "198.19.50.0/24", "198.19.6.0/24", "198.19.6.1"}));

    // Peer remove: site 8 and what only it routed go.
    SendAndExpectRoutes({{"type", "client/wg/peer/remove"}, {"data", {{"siteId", 8}}}},
                        with({"198.19.5.0/24", "198.19.5.1"}));
    EXPECT_FALSE(HasPeer(c));
    // Only site 7 is pinged, as site 8's peer is gone. The shared subnet's route went too, because
    // site 7 gave it up in the step before.
    EXPECT_TRUE(ns_.Ping(kOurs, "198.19.5.1", 2));

    // A sync that lists site 8 again asks for its peer under "sync-8"; the
    // answer adds it. Site 7 gains a subnet and nothing else changes.
    ASSERT_TRUE(Server().Send(
        {{"type", "client/sync"},
         {"data",
          {{"sites", {SiteRecord(7, {"198.19.5.0/24", "198.19.70.0/24"}), SiteRecord(8, {"198.19.6.0/24"})}}}}}));
    WaitFor("messages", 1, "client/wg/server/peer/add");
    Json request = Messages("client/wg/server/peer/add")[0]["data"];
    // The whole data object is compared, so an extra field in the request would fail as well.
    EXPECT_EQ(request, (Json{{"siteId", 8}, {"chainId", "sync-8"}}));
    // Checked before the answer is sent: site 7's new subnet is routed already, while site 8's
    // routes come only with its peer.
    ASSERT_TRUE(Eventually([&] { return Routes() == with({"198.19.5.0/24", "198.19.5.1", "198.19.70.0/24"}); }));
    Json answer = SiteRecord(8, {"198.19.6.0/24"});
    // The answer carries the chain ID of the request it belongs to.
    answer["chainId"] = "sync-8";
    SendAndExpectRoutes({{"type", "client/wg/peer/add"}, {"data", answer}},
                        with({"198.19.5.0/24", "198.19.5.1", "198.19.70.0/24", "198.19.6.0/24", "198.19.6.1"}));
    ExpectBothSitesReachable();

    // The exit node: a UDP echo and a TCP flow through its translation, the
    // alias at the proxy; its disconnect leaves no rule, route or address.
    SendAndExpectRoutes({{"type", "client/wg/exitnode/connect"}, {"data", ExitNode()}},
                        with({"198.19.5.0/24", "198.19.5.1", "198.19.70.0/24", "198.19.6.0/24", "198.19.6.1",
                              "198.19.9.1"}));
    EXPECT_EQ(AllowedIPs(e), Strings{"198.19.9.1/32"});
    const std::string echoed = Must(kOurs, {"/usr/bin/python3", "-c", kEchoClient, "198.19.9.1"});
    EXPECT_NE(echoed.find("echo 198.19.110.2 ping"), std::string::npos) << echoed << LogCapture::Get().All();
    EXPECT_NE(echoed.find("tcp 198.19.110.2 flow"), std::string::npos) << echoed;
    EXPECT_TRUE(Resolves("exit.site.test"));
    EXPECT_NE(Must(kOurs, {"ip", "-j", "addr", "show", "dev", "korvel"}).find("198.19.110.2"), std::string::npos);
    ExpectBothSitesReachable();

    SendAndExpectRoutes({{"type", "client/wg/exitnode/disconnect"}, {"data", Json::object()}},
                        with({"198.19.5.0/24", "198.19.5.1", "198.19.70.0/24", "198.19.6.0/24", "198.19.6.1"}));
    EXPECT_FALSE(HasPeer(e));
    EXPECT_EQ(Must(kOurs, {"ip", "-j", "addr", "show", "dev", "korvel"}).find("198.19.110.2"), std::string::npos);
    EXPECT_TRUE(Unanswered("exit.site.test"));
    // Run is used instead of Must because the client is expected to fail: its UDP receive times
    // out after five seconds and it prints no reply.
    EXPECT_EQ(ns_.Run(kOurs, {"/usr/bin/python3", "-c", kEchoClient, "198.19.9.1"}).out.find("echo"), std::string::npos);
    // The address must leave the process-wide network settings as well as the interface.
    for (const auto& address : internal::network::GetSettings().IPv4Addresses) EXPECT_NE(address, "198.19.110.2");
    ExpectBothSitesReachable();

    ASSERT_TRUE(engine.StopTunnel());
  });
}

// Updates, data messages and synchronisations as one table: after each the
// routes, each peer's allowed IPs, the names the proxy answers and the subnet
// both sites claim (on exactly one peer while anyone claims it) are what the
// message makes them, and nothing else.
TEST_F(PeersNetnsTest, EveryMessageLeavesTheSharedSubnetOnOnePeer) {
  InOurs([&] {
    MakeEngine();
    StartRun(NamespaceTunnel(BaseTunnel()));
    TrustEngineKey();
    const std::string shared = "198.19.50.0/24";
    auto alias = [](const std::string& name, const std::string& address) {
      return Json{{"alias", name}, {"aliasAddress", address}};
    };
    Json site7 = SiteRecord(7, {"198.19.5.0/24", shared});
    site7["aliases"] = {alias("a7.site.test", "198.19.5.7")};
    Json site8 = SiteRecord(8, {"198.19.6.0/24", shared});
    site8["aliases"] = {alias("a8.site.test", "198.19.6.8")};
    const Strings both = WithDeviceRoutes({"198.19.5.0/24", "198.19.5.1", shared, "198.19.6.0/24", "198.19.6.1"});
    const Strings with71 = WithDeviceRoutes({"198.19.5.0/24", "198.19.5.1", shared, "198.19.6.0/24", "198.19.6.1",
                                             "198.19.71.0/24"});
    const Strings only8 = WithDeviceRoutes({shared, "198.19.6.0/24", "198.19.6.1"});
    SendAndExpectRoutes(ConnectMessage({site7, site8}), both);
    ASSERT_TRUE(Eventually([&] { return engine_->IsRegistered(); }, 20s));

    // The empty array is deliberate: it takes the alias away, whereas the peer update without an
    // "aliases" key leaves a7.site.test answering.
    Json site7_bare = SiteRecord(7, {"198.19.5.0/24", shared});
    site7_bare["aliases"] = Json::array();
    // Matches what the first step makes of site 8, so the later syncs change nothing for it.
    Json site8_now = SiteRecord(8, {"198.19.6.0/24", shared});
    site8_now["aliases"] = {alias("b8.site.test", "198.19.6.9")};
    // Each peer's allowed IPs but the shared subnet, which the optimiser may move.
    auto own = [&](const AllowedIPSnapshot& snapshot, const NetnsPeer& peer) {
      Strings on = IPsOf(snapshot, peer.public_key);
      std::erase(on, shared);
      return on;
    };
    const Strings b_plain = {"198.19.5.0/24", "198.19.5.1/32"};
    const Strings b_a7 = {"198.19.5.0/24", "198.19.5.1/32", "198.19.5.7/32"};
    const Strings c_b8 = {"198.19.6.0/24", "198.19.6.1/32", "198.19.6.9/32"};
    struct Step {
      const char* what;
      Json message;
      Strings routes;
      // Expected lists without the shared subnet; an empty one also matches a peer that is absent.
      Strings on_b, on_c;
      std::map<std::string, std::string> answers;  // name -> address; "" for no answer
    };
    // Each row states the full result after all rows above it, so moving or inserting one means
    // working out the later ones again. Site 8 claims the shared subnet throughout, which is why
    // its route survives when site 7 drops it, claims it again and is removed.
    const Step steps[] = {
        {"update: another alias",
         {{"type", "client/wg/peer/update"}, {"data", {{"siteId", 8}, {"aliases", {alias("b8.site.test", "198.19.6.9")}}}}},
         both, b_a7, c_b8,
         {{"a7.site.test", "198.19.5.7"}, {"a8.site.test", ""}, {"b8.site.test", "198.19.6.9"}}},
        {"update: one more subnet",
         {{"type", "client/wg/peer/update"},
          {"data", {{"siteId", 7}, {"remoteSubnets", {"198.19.5.0/24", shared, "198.19.71.0/24"}}}}},
         with71, {"198.19.5.0/24", "198.19.5.1/32", "198.19.5.7/32", "198.19.71.0/24"}, c_b8,
         {{"a7.site.test", "198.19.5.7"}, {"b8.site.test", "198.19.6.9"}}},
        {"data add of a subnet it has",
         {{"type", "client/wg/peer/data/add"}, {"data", {{"siteId", 8}, {"remoteSubnets", {shared}}}}},
         with71, {"198.19.5.0/24", "198.19.5.1/32", "198.19.5.7/32", "198.19.71.0/24"}, c_b8,
         {{"b8.site.test", "198.19.6.9"}}},
        {"sync: the subnet and the alias of site 7 go",
         {{"type", "client/sync"}, {"data", {{"sites", {site7_bare, site8_now}}}}},
         both, b_plain, c_b8,
         {{"a7.site.test", ""}, {"b8.site.test", "198.19.6.9"}}},
        {"data update: site 7 lets the shared subnet go",
         {{"type", "client/wg/peer/data/update"},
          {"data", {{"siteId", 7}, {"oldRemoteSubnets", {shared}}, {"newRemoteSubnets", Json::array()}}}},
         both, b_plain, c_b8,
         {{"b8.site.test", "198.19.6.9"}}},
        {"data add: site 7 claims it again, with an alias",
         {{"type", "client/wg/peer/data/add"},
          {"data", {{"siteId", 7}, {"remoteSubnets", {shared}}, {"aliases", {alias("a7.site.test", "198.19.5.7")}}}}},
         both, b_a7, c_b8,
         {{"a7.site.test", "198.19.5.7"}, {"b8.site.test", "198.19.6.9"}}},
        {"data remove of the alias",
         {{"type", "client/wg/peer/data/remove"}, {"data", {{"siteId", 7}, {"aliases", {{{"alias", "a7.site.test"}}}}}}},
         both, b_plain, c_b8,
         {{"a7.site.test", ""}, {"b8.site.test", "198.19.6.9"}}},
        {"remove site 7",
         {{"type", "client/wg/peer/remove"}, {"data", {{"siteId", 7}}}},
         only8, {}, c_b8,
         {{"b8.site.test", "198.19.6.9"}}},
        {"sync of what is there",
         {{"type", "client/sync"}, {"data", {{"sites", {site8_now}}}}},
         only8, {}, c_b8,
         {{"b8.site.test", "198.19.6.9"}}},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.what);
      // Several steps leave the routes as they were, so waiting for a route change would not show
      // that the message was handled. SendAndSettle waits for the end of the handler, and the
      // routes can then be read once.
      SendAndSettle(step.message);
      EXPECT_EQ(Routes(), step.routes);
      // Unlike the routes, this read is polled, because the optimiser may be between the two
      // updates of a move.
      const AllowedIPSnapshot snapshot = SettledSnapshot(shared);
      EXPECT_EQ(own(snapshot, peers_[0]), step.on_b);
      EXPECT_EQ(own(snapshot, peers_[1]), step.on_c);
      EXPECT_EQ(PeersCarrying(shared, snapshot), 1) << Json(snapshot).dump();
      // An empty address means that no answer is expected, and AnswerExpecting then waits one
      // second instead of five.
      for (const auto& [name, address] : step.answers) EXPECT_EQ(AnswerExpecting(name, address), address) << name;
      // Site 8 is the one site present after every step.
      EXPECT_TRUE(ns_.Ping(kOurs, "198.19.6.1", 2)) << LogCapture::Get().All();
    }
    // The empty on_b of the last steps would also fit a peer left without allowed IPs, so its
    // absence is checked on its own.
    EXPECT_FALSE(HasPeer(peers_[0].public_key));
    ASSERT_TRUE(engine_->StopTunnel());
  });
}

}  // namespace
}  // namespace korvel::engine::client
