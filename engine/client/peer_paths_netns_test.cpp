// The path answers of the control server, the life of a site in the path
// monitor and the repeated peer requests, against the real engine in
// namespaces (peers_netns_test_support.h). Every message is followed until
// the engine has handled it, then the whole state is compared: each peer's
// endpoint and allowed IPs on our UAPI socket, the routes, the sites' status.
#include <set>

#include <gtest/gtest.h>

#include "engine/client/local_api_test_support.h"
#include "engine/client/peers_netns_test_support.h"
#include "engine/internal/util/dns_responder_test_support.h"
#include "lib/task/thread_limit_test_support.h"

namespace korvel::engine::client {
namespace {

using namespace std::chrono_literals;
using json::Json;

constexpr const char* kShared = "198.19.50.0/24";

Json Relay(int site, const std::string& endpoint, int port) {
  return {{"type", "client/wg/peer/relay"},
          {"data", {{"siteId", site}, {"relayEndpoint", endpoint}, {"relayPort", port}, {"chainId", ""}}}};
}
Json Unrelay(int site, const std::string& endpoint) {
  return {{"type", "client/wg/peer/unrelay"}, {"data", {{"siteId", site}, {"endpoint", endpoint}, {"chainId", ""}}}};
}

class PeerPathsNetnsTest : public PeersNetnsTest {
 protected:
  // Both sites up, sharing one subnet; returns once both are peers.
  void ConnectBothSites() {
    MakeEngine();
    StartRun(NamespaceTunnel(BaseTunnel()));
    TrustEngineKey();
    SendAndExpectRoutes(ConnectMessage({SiteRecord(7, {"198.19.5.0/24", kShared}), SiteRecord(8, {"198.19.6.0/24", kShared})}),
                        WithDeviceRoutes({"198.19.5.0/24", "198.19.5.1", kShared, "198.19.6.0/24", "198.19.6.1"}));
    ASSERT_TRUE(Eventually([&] { return engine_->IsRegistered(); }, 20s));
  }
  api::PeerStatus Status(int64_t site) {
    auto status = engine_->LocalAPI().GetStatus().PeerStatuses;
    auto found = status.find(site);
    return found == status.end() ? api::PeerStatus{} : found->second;
  }
  int Count(std::string_view text) {
    int count = 0;
    for (const std::string& line : LogCapture::Get().Lines()) count += line.find(text) != std::string::npos;
    return count;
  }
};

// Relay and unrelay answers move one site's endpoint and relay mark and touch
// nothing else; an answer that cannot be applied (a name that does not
// resolve, an unknown site) changes nothing at all.
TEST_F(PeerPathsNetnsTest, RelayAnswersChangeOnlyTheSitesEndpointAndStatus) {
  InOurs([&] {
    ConnectBothSites();
    const std::string b = peers_[0].public_key, c = peers_[1].public_key;
    const std::string direct_b = "198.18.0.2:51830", direct_c = "198.18.0.2:51831";
    const std::string relay_b = "198.18.0.2:" + std::to_string(kRelayShimPort);
    ASSERT_EQ(PeerEndpoint(b), direct_b);
    ASSERT_EQ(PeerEndpoint(c), direct_c);
    // The shared subnet is the route optimiser's to move: a direct site is
    // the better owner than a relayed one.
    auto own = [&](const std::string& key) {
      Strings on = AllowedIPs(key);
      std::erase(on, kShared);
      return on;
    };
    const Strings on_b = own(b), on_c = own(c), routes = Routes();
    ASSERT_EQ(PeersCarrying(kShared), 1);

    struct Step {
      const char* what;
      Json message;
      std::string endpoint_b;
      bool relayed_b;
    };
    const Step steps[] = {
        {"relay to an address", Relay(7, "198.18.0.2", kRelayShimPort), relay_b, true},
        {"relay to a name that does not resolve", Relay(7, "nowhere.site.test", 51830), relay_b, true},
        {"unrelay to a name that does not resolve", Unrelay(7, "nowhere.site.test:51830"), relay_b, true},
        {"unrelay to the direct endpoint", Unrelay(7, direct_b), direct_b, false},
        {"relay of an unknown site", Relay(9, "198.18.0.2", kRelayShimPort), direct_b, false},
        {"unrelay of an unknown site", Unrelay(9, direct_b), direct_b, false},
        {"relay again", Relay(7, "198.18.0.2", kRelayShimPort), relay_b, true},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.what);
      SendAndSettle(step.message);
      EXPECT_EQ(PeerEndpoint(b), step.endpoint_b);
      EXPECT_EQ(Status(7).IsRelay, step.relayed_b);
      EXPECT_EQ(PeerEndpoint(c), direct_c);
      EXPECT_FALSE(Status(8).IsRelay);
      EXPECT_EQ(own(b), on_b);
      EXPECT_EQ(own(c), on_c);
      EXPECT_EQ(Routes(), routes);
      EXPECT_EQ(PeersCarrying(kShared), 1);
      if (step.relayed_b) {
        EXPECT_TRUE(Eventually(
            [&] {
              const Strings on = AllowedIPs(c);
              return std::count(on.begin(), on.end(), kShared) == 1;
            },
            15s))
            << "the shared subnet stays on the relayed site";
      }
      EXPECT_TRUE(engine_->LocalAPI().GetStatus().PeerStatuses.count(7) == 1);
      EXPECT_TRUE(engine_->LocalAPI().GetStatus().PeerStatuses.count(9) == 0);
      ExpectBothSitesReachable();
    }
    ASSERT_TRUE(engine_->StopTunnel());
  });
}

// A removed site leaves nothing in the path monitor: added again it starts
// from no result, so its first result is a change again. The subnet both
// sites claim stays on exactly one peer through it all.
TEST_F(PeerPathsNetnsTest, RemovedSiteStartsFreshWhenAddedAgain) {
  InOurs([&] {
    ConnectBothSites();
    const std::string connected = "WireGuard connection to site 8 is CONNECTED";
    ASSERT_TRUE(Eventually([&] { return Status(8).Connected; }, 20s)) << LogCapture::Get().All();
    ASSERT_EQ(Count(connected), 1);

    SendAndExpectRoutes({{"type", "client/wg/peer/remove"}, {"data", {{"siteId", 8}}}},
                        WithDeviceRoutes({"198.19.5.0/24", "198.19.5.1", kShared}));
    EXPECT_FALSE(HasPeer(peers_[1].public_key));
    EXPECT_EQ(PeersCarrying(kShared), 1);
    EXPECT_EQ(engine_->LocalAPI().GetStatus().PeerStatuses.count(8), 0u);
    auto monitor = ClientTestAccess::PeerManager(*engine_)->GetPeerMonitor();
    ASSERT_TRUE(monitor);
    const peers::monitor::ConnectionQuality gone = monitor->GetConnectionQuality(8);
    EXPECT_FALSE(gone.connected);
    EXPECT_EQ(gone.rtt, 0ns);

    Json again = SiteRecord(8, {"198.19.6.0/24", kShared});
    again["chainId"] = "";
    SendAndExpectRoutes({{"type", "client/wg/peer/add"}, {"data", again}},
                        WithDeviceRoutes({"198.19.5.0/24", "198.19.5.1", kShared, "198.19.6.0/24", "198.19.6.1"}));
    EXPECT_EQ(PeersCarrying(kShared), 1);
    ASSERT_TRUE(Eventually([&] { return Count(connected) == 2; }, 20s)) << LogCapture::Get().All();
    EXPECT_TRUE(Eventually([&] { return Status(8).Connected; }));
    EXPECT_TRUE(monitor->GetConnectionQuality(8).connected);
    ExpectBothSitesReachable();
    ASSERT_TRUE(engine_->StopTunnel());
  });
}

// A repeated peer request stops when its answer says so, also after its chain
// was started twice: the sender it replaced must not go on out of reach.
// Each check starts a fresh request after the stop as its clock: while that
// one sends, a sender left behind would send too.
TEST_F(PeerPathsNetnsTest, StoppedPeerRequestsSendNoMore) {
  InOurs([&] {
    EngineOptions options = FastOptions();
    options.peer_request_interval = 100ms;
    options.peer_request_max_sends = 1000;
    MakeEngine(BaseConfig(), options);
    StartRun(NamespaceTunnel(BaseTunnel()));
    TrustEngineKey();
    SendAndExpectRoutes(ConnectMessage(Json::array()), WithDeviceRoutes({}));
    ASSERT_TRUE(Eventually([&] { return engine_->IsRegistered(); }, 20s));

    auto sends = [&](const std::string& chain) {
      int count = 0;
      for (const Json& message : Messages("client/wg/server/peer/add")) count += message["data"]["chainId"] == chain;
      return count;
    };
    auto wait_sends = [&](const std::string& chain, int count) {
      ASSERT_TRUE(Eventually([&] { return sends(chain) >= count; }, 20s)) << chain << "\n" << LogCapture::Get().All();
    };
    auto handshake = [&](int site, const std::string& chain) -> Json {
      return {{"type", "client/wg/peer/holepunch/site/add"},
              {"data",
               {{"siteId", site},
                {"chainId", chain},
                {"exitNode", {{"publicKey", peers_[2].public_key}, {"endpoint", "198.18.0.2"}, {"relayPort", 51832}}}}}};
    };
    auto expect_silent = [&](const std::string& stopped, const std::string& clock) {
      wait_sends(clock, 2);  // anything of the stopped chain sent before its stop has arrived
      const int before = sends(stopped);
      wait_sends(clock, 6);
      EXPECT_EQ(sends(stopped), before) << stopped << " still sends";
    };

    // Started twice under one chain, cancelled once.
    SendAndSettle(handshake(9, "twice"));
    wait_sends("twice", 1);
    SendAndSettle(handshake(9, "twice"));
    wait_sends("twice", 3);
    SendAndSettle({{"type", "client/wg/peer/chain/cancel"}, {"data", {{"chainId", "twice"}}}});
    SendAndSettle(handshake(10, "clock"));
    expect_silent("twice", "clock");

    // An added peer without a chain stops every peer request; a synchronisation
    // that lists a new site then asks for it afresh.
    SendAndSettle({{"type", "client/wg/peer/add"}, {"data", {{"siteId", 11}, {"name", "keyless"}}}});
    SendAndSettle({{"type", "client/sync"}, {"data", {{"sites", {SiteRecord(7, {"198.19.5.0/24"})}}}}});
    expect_silent("clock", "sync-7");
    ASSERT_TRUE(engine_->StopTunnel());
  });
}

// A server that sends 2 000 hole-punch site messages with fresh chain ids,
// half for one site and half for as many sites, gets one peer request per
// site and at most max_peer_requests of that source, with no thread each.
TEST_F(PeerPathsNetnsTest, HolePunchSiteFloodStartsBoundedPeerRequests) {
  InOurs([&] {
    EngineOptions options = FastOptions();
    options.peer_request_interval = 100ms;
    options.peer_request_max_sends = 1000;
    options.max_peer_requests = 16;
    MakeEngine(BaseConfig(), options);
    StartRun(NamespaceTunnel(BaseTunnel()));
    TrustEngineKey();
    SendAndExpectRoutes(ConnectMessage(Json::array()), WithDeviceRoutes({}));
    ASSERT_TRUE(Eventually([&] { return engine_->IsRegistered(); }, 20s));
    auto handshake = [&](int site, const std::string& chain) -> Json {
      return {{"type", "client/wg/peer/holepunch/site/add"},
              {"data",
               {{"siteId", site},
                {"chainId", chain},
                {"exitNode", {{"publicKey", peers_[2].public_key}, {"endpoint", "198.18.0.2"}, {"relayPort", 51832}}}}}};
    };
    const size_t before = task::testing::ThreadCount();
    size_t most = before;
    for (int i = 0; i < 2000; ++i) {
      const Json message = handshake(i < 1000 ? 9 : 100 + i, fmt::format("flood-{}", i));
      if (i % 100 == 99) {
        SendAndSettle(message);  // in batches: the inbox is bounded too
      } else {
        ASSERT_TRUE(Server().Send(message));
      }
      most = std::max(most, task::testing::ThreadCount());
    }
    EXPECT_LE(most, before + 16 + 8) << "threads grew with the messages";
    // Site 9's last chain is its one request, and it still repeats.
    const auto sends = [&](const std::string& chain) {
      int count = 0;
      for (const Json& message : Messages("client/wg/server/peer/add")) count += message["data"]["chainId"] == chain;
      return count;
    };
    const int first = sends("flood-999");
    EXPECT_TRUE(Eventually([&] { return sends("flood-999") >= first + 2; }, 10s));
    ASSERT_TRUE(engine_->StopTunnel());
  });
}

// Hole-punch site messages that fill their source's bound leave a sync's
// requests their own: every new site of the sync is asked for.
TEST_F(PeerPathsNetnsTest, AHolePunchFloodDoesNotStarveASync) {
  InOurs([&] {
    EngineOptions options = FastOptions();
    options.peer_request_interval = 100ms;
    options.peer_request_max_sends = 1000;
    options.max_peer_requests = 16;
    MakeEngine(BaseConfig(), options);
    StartRun(NamespaceTunnel(BaseTunnel()));
    TrustEngineKey();
    SendAndExpectRoutes(ConnectMessage(Json::array()), WithDeviceRoutes({}));
    ASSERT_TRUE(Eventually([&] { return engine_->IsRegistered(); }, 20s));
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(Server().Send({{"type", "client/wg/peer/holepunch/site/add"},
                                 {"data",
                                  {{"siteId", 200 + i},
                                   {"chainId", fmt::format("punch-{}", i)},
                                   {"exitNode",
                                    {{"publicKey", peers_[2].public_key}, {"endpoint", "198.18.0.2"}, {"relayPort", 51832}}}}}}));
    }
    Json sites = Json::array();
    for (int i = 0; i < 12; ++i) {
      Json site = SiteRecord(300 + i, {fmt::format("198.19.{}.0/24", 40 + i)});
      site["name"] = fmt::format("synced-{}", i);
      sites.push_back(site);
    }
    SendAndSettle({{"type", "client/sync"}, {"data", {{"sites", sites}}}});
    const auto asked = [&] {
      std::set<std::string> chains;
      for (const Json& message : Messages("client/wg/server/peer/add")) chains.insert(message["data"]["chainId"]);
      return chains;
    };
    EXPECT_TRUE(Eventually([&] {
      const auto chains = asked();
      for (int i = 0; i < 12; ++i)
        if (!chains.contains(fmt::format("sync-{}", 300 + i))) return false;
      return true;
    }, 20s)) << "a sync's sites were not asked for";
    const auto chains = asked();
    EXPECT_EQ(std::count_if(chains.begin(), chains.end(), [](const std::string& c) { return c.starts_with("punch-"); }),
              16);
    ASSERT_TRUE(engine_->StopTunnel());
  });
}

// A hole-punch site message whose exit node the full rotation has no room
// for says so, not that the node is there already, as one whose node is.
TEST_F(PeerPathsNetnsTest, AFullRotationIsLoggedAsFull) {
  InOurs([&] {
    MakeEngine(BaseConfig(), FastOptions());
    StartRun(NamespaceTunnel(BaseTunnel()));
    TrustEngineKey();
    SendAndExpectRoutes(ConnectMessage(Json::array()), WithDeviceRoutes({}));
    ASSERT_TRUE(Eventually([&] { return engine_->IsRegistered(); }, 20s));
    auto handshake = [&](int site, const std::string& endpoint) -> Json {
      return {{"type", "client/wg/peer/holepunch/site/add"},
              {"data",
               {{"siteId", site},
                {"chainId", fmt::format("full-{}", site)},
                {"exitNode", {{"publicKey", peers_[2].public_key}, {"endpoint", endpoint}, {"relayPort", 51832}}}}}};
    };
    const int nodes = static_cast<int>(internal::holepunch::Manager::kMaxExitNodes);
    for (int i = 0; i < nodes; ++i) {
      ASSERT_TRUE(Server().Send(handshake(400 + i, fmt::format("198.51.100.{}", i + 1))));
    }
    SendAndSettle(handshake(400 + nodes, "198.51.100.200"));
    SendAndSettle(handshake(500, "198.51.100.1"));
    EXPECT_TRUE(LogCapture::Get().Contains("Exit node 198.51.100.200 not added: holepunch rotation full"));
    EXPECT_FALSE(LogCapture::Get().Contains("Exit node 198.51.100.200 already in holepunch rotation"));
    EXPECT_TRUE(LogCapture::Get().Contains("Exit node 198.51.100.1 already in holepunch rotation"));
    ASSERT_TRUE(engine_->StopTunnel());
  });
}

// A chain id the server names for one site, then for another, belongs to the
// second: the first site's next request, under a chain of its own, leaves
// the second site's request repeating.
TEST_F(PeerPathsNetnsTest, AChainNamedAgainForAnotherSiteMovesToIt) {
  InOurs([&] {
    EngineOptions options = FastOptions();
    options.peer_request_interval = 100ms;
    options.peer_request_max_sends = 1000;
    MakeEngine(BaseConfig(), options);
    StartRun(NamespaceTunnel(BaseTunnel()));
    TrustEngineKey();
    SendAndExpectRoutes(ConnectMessage(Json::array()), WithDeviceRoutes({}));
    ASSERT_TRUE(Eventually([&] { return engine_->IsRegistered(); }, 20s));
    auto handshake = [&](int site, const std::string& chain) -> Json {
      return {{"type", "client/wg/peer/holepunch/site/add"},
              {"data",
               {{"siteId", site},
                {"chainId", chain},
                {"exitNode", {{"publicKey", peers_[2].public_key}, {"endpoint", "198.18.0.2"}, {"relayPort", 51832}}}}}};
    };
    SendAndSettle(handshake(20, "shared"));
    SendAndSettle(handshake(21, "shared"));
    SendAndSettle(handshake(20, "own"));
    const auto sends = [&](const std::string& chain, int site) {
      int count = 0;
      for (const Json& message : Messages("client/wg/server/peer/add")) {
        count += message["data"]["chainId"] == chain && message["data"]["siteId"] == site;
      }
      return count;
    };
    const int first = sends("shared", 21);
    EXPECT_TRUE(Eventually([&] { return sends("shared", 21) >= first + 3; }, 10s))
        << "site 21's request stopped with site 20's old chain";
    EXPECT_TRUE(Eventually([&] { return sends("own", 20) >= 2; }, 10s));
    ASSERT_TRUE(engine_->StopTunnel());
  });
}

// Peer requests of a sync and of hole-punch messages that fill both their
// bounds leave the engine a share of the control channel's senders: a
// just-in-time connect still goes out.
TEST_F(PeerPathsNetnsTest, PeerRequestFloodsLeaveTheEngineItsOwnSenders) {
  InOurs([&] {
    EngineOptions options = FastOptions();
    options.peer_request_interval = 1h;
    options.peer_request_max_sends = -1;
    options.max_peer_requests = 16;
    options.control_channel.max_periodic_senders = 32;
    MakeEngine(BaseConfig(), options);
    ASSERT_TRUE(engine_->StartApi());
    StartRun(NamespaceTunnel(BaseTunnel()));
    TrustEngineKey();
    SendAndExpectRoutes(ConnectMessage(Json::array()), WithDeviceRoutes({}));
    ASSERT_TRUE(Eventually([&] { return engine_->IsRegistered(); }, 20s));
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(Server().Send({{"type", "client/wg/peer/holepunch/site/add"},
                                 {"data",
                                  {{"siteId", 200 + i},
                                   {"chainId", fmt::format("punch-{}", i)},
                                   {"exitNode",
                                    {{"publicKey", peers_[2].public_key}, {"endpoint", "198.18.0.2"}, {"relayPort", 51832}}}}}}));
    }
    Json sites = Json::array();
    for (int i = 0; i < 20; ++i) {
      Json site = SiteRecord(300 + i, {fmt::format("198.19.{}.0/24", 40 + i)});
      site["name"] = fmt::format("synced-{}", i);
      sites.push_back(site);
    }
    SendAndSettle({{"type", "client/sync"}, {"data", {{"sites", sites}}}});
    ASSERT_TRUE(Eventually([&] { return Messages("client/wg/server/peer/add").size() >= 24; }, 20s));
    LocalAPIReply reply = CallLocalAPI(BaseConfig().SocketPath, "POST", "/jit-connect", {{"site", "500"}});
    ASSERT_EQ(reply.status, 202) << reply.body.dump();
    EXPECT_TRUE(Eventually([&] { return !Messages("client/wg/server/peer/init").empty(); }, 10s))
        << "the engine's own request found no sender";
    ASSERT_TRUE(engine_->StopTunnel());
  });
}

// With hole punching off every site goes through its relay, and its status
// says so from the start: the monitor's results and an update keep it there.
TEST_F(PeerPathsNetnsTest, ForcedRelayStaysTheSitesPath) {
  InOurs([&] {
    MakeEngine();
    TunnelConfig tunnel = NamespaceTunnel(BaseTunnel());
    tunnel.Holepunch = false;
    StartRun(tunnel);
    TrustEngineKey();
    const std::string relay = "198.18.0.2:" + std::to_string(kRelayShimPort);
    Json site = SiteRecord(7, {"198.19.5.0/24"});
    site["relayEndpoint"] = relay;
    SendAndExpectRoutes(ConnectMessage({site}), WithDeviceRoutes({"198.19.5.0/24", "198.19.5.1"}));
    ASSERT_TRUE(Eventually([&] { return engine_->IsRegistered(); }, 20s));
    EXPECT_EQ(PeerEndpoint(peers_[0].public_key), relay);
    EXPECT_TRUE(Status(7).IsRelay);
    ASSERT_TRUE(Eventually([&] { return Status(7).Connected; }, 20s)) << LogCapture::Get().All();
    EXPECT_TRUE(Status(7).IsRelay);

    SendAndExpectRoutes({{"type", "client/wg/peer/update"},
                         {"data", {{"siteId", 7}, {"remoteSubnets", {"198.19.5.0/24", "198.19.55.0/24"}}}}},
                        WithDeviceRoutes({"198.19.5.0/24", "198.19.5.1", "198.19.55.0/24"}));
    EXPECT_EQ(PeerEndpoint(peers_[0].public_key), relay);
    EXPECT_TRUE(Status(7).IsRelay);
    EXPECT_TRUE(ns_.Ping(kOurs, "198.19.5.1", 2)) << LogCapture::Get().All();
    ASSERT_TRUE(engine_->StopTunnel());
  });
}

// The record keeps the endpoint as the server names it: an unrelay naming the
// site's endpoint by name leaves the device on its address and the record on
// the name, so the unchanged sync after it changes nothing.
TEST_F(PeerPathsNetnsTest, UnrelayByNameLeavesTheRecordAsTheServerGaveIt) {
  InOurs([&] {
    internal::util::testing::DNSResponder resolver;
    ASSERT_TRUE(resolver.ok());
    resolver.Set("site7.example.test.", LDNS_RR_TYPE_A, {.records = {"site7.example.test. 60 IN A 198.18.0.2"}});
    resolver.Set("site7.example.test.", LDNS_RR_TYPE_AAAA, {});
    MakeEngine();
    TunnelConfig tunnel = NamespaceTunnel(BaseTunnel());
    tunnel.PublicDNS = {resolver.address()};
    StartRun(tunnel);
    TrustEngineKey();
    const std::string named = "site7.example.test:" + std::to_string(peers_[0].shim_port);
    const std::string direct = "198.18.0.2:" + std::to_string(peers_[0].shim_port);
    Json site = SiteRecord(7, {"198.19.5.0/24"});
    site["endpoint"] = named;
    SendAndExpectRoutes(ConnectMessage({site}), WithDeviceRoutes({"198.19.5.0/24", "198.19.5.1"}));
    ASSERT_TRUE(Eventually([&] { return engine_->IsRegistered(); }, 20s));
    auto record_endpoint = [&] {
      for (const peers::SiteConfig& peer : ClientTestAccess::PeerManager(*engine_)->GetAllPeers()) {
        if (peer.site_id == 7) return peer.endpoint;
      }
      return std::string("(no record)");
    };
    ASSERT_EQ(PeerEndpoint(peers_[0].public_key), direct);

    SendAndSettle(Relay(7, "198.18.0.2", kRelayShimPort));
    ASSERT_EQ(PeerEndpoint(peers_[0].public_key), "198.18.0.2:" + std::to_string(kRelayShimPort));
    SendAndSettle(Unrelay(7, named));
    EXPECT_EQ(PeerEndpoint(peers_[0].public_key), direct);
    EXPECT_FALSE(Status(7).IsRelay);
    EXPECT_EQ(record_endpoint(), named);

    SendAndSettle({{"type", "client/sync"}, {"data", {{"sites", {site}}}}});
    EXPECT_EQ(Count("Sync: Updating peer for site 7"), 0) << LogCapture::Get().All();
    EXPECT_EQ(record_endpoint(), named);
    EXPECT_EQ(PeerEndpoint(peers_[0].public_key), direct);
    EXPECT_TRUE(ns_.Ping(kOurs, "198.19.5.1", 2)) << LogCapture::Get().All();
    ASSERT_TRUE(engine_->StopTunnel());
  });
}

}  // namespace
}  // namespace korvel::engine::client
