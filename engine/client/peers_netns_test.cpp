// The peer, data, sync and exit-node messages against the real engine in
// namespaces, with three wireguard-go peers behind obfuscation shims:
//
//   ours: engine "korvel" 198.19.100.2/24, DNS proxy 198.19.200.1, veth 198.18.0.1
//   theirs: site 7 wgb 198.19.5.1 (shim :51830), site 8 wgc 198.19.6.1 (shim :51831),
//           exit node wge 198.19.9.1 (shim :51832); replies leave by source
//
// After every message the test waits for the engine's routes and checks the
// allowed IPs of every peer on our UAPI socket, so each message changes
// exactly what it should.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "engine/client/client_test_support.h"
#include "engine/client/netns_test_support.h"
#include "engine/internal/network/settings.h"
#include "tests/fixtures/netns/interop_namespaces.h"
#include "tests/fixtures/obfs_shim/obfs_shim.h"

namespace korvel::engine::client {
namespace {

using namespace std::chrono_literals;
using korvel::testing::InteropNamespaces;
using json::Json;
using Strings = std::vector<std::string>;
using enum InteropNamespaces::Side;

constexpr const char* kEchoServer = R"(
import socket, threading
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("198.19.9.1", 7007))
t = socket.socket(); t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); t.bind(("198.19.9.1", 7007)); t.listen(4)
def udp():
    while True:
        data, peer = u.recvfrom(2048); u.sendto(b"echo " + peer[0].encode() + b" " + data, peer)
threading.Thread(target=udp, daemon=True).start()
while True:
    c, peer = t.accept(); data = c.recv(2048); c.sendall(b"tcp " + peer[0].encode() + b" " + data); c.close()
)";
constexpr const char* kEchoClient = R"(
import socket, sys
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.settimeout(5); u.sendto(b"ping", ("198.19.9.1", 7007))
print(u.recvfrom(2048)[0].decode())
t = socket.create_connection(("198.19.9.1", 7007), timeout=5); t.sendall(b"flow"); print(t.recv(2048).decode())
)";

struct Peer {
  std::string interface;
  std::string address;  // the peer's own address inside the tunnel
  int wg_port, shim_port, bind_port, table;
  std::string public_key;
  std::unique_ptr<korvel::testing::ObfsShim> shim;
};

class PeersNetnsTest : public EngineTest {
 protected:
  void SetUp() override {
    if (auto why = InteropNamespaces::Unavailable({"wg", "wireguard-go", "ping", "drill", "/usr/bin/python3"})) {
      GTEST_SKIP() << *why;
    }
    EngineTest::SetUp();
    ASSERT_TRUE(ns_.SetUp());
    Must(kOurs, {"sh", "-c", kLoopbackResolvConfOverlay});
    peers_.resize(3);
    peers_[0] = {"wgb", "198.19.5.1", 51820, 51830, 51840, 5, {}, nullptr};
    peers_[1] = {"wgc", "198.19.6.1", 51821, 51831, 51841, 6, {}, nullptr};
    peers_[2] = {"wge", "198.19.9.1", 51822, 51832, 51842, 9, {}, nullptr};
    for (Peer& peer : peers_) StartPeer(peer);
    ASSERT_TRUE(ns_.Start(kTheirs, {"/usr/bin/python3", "-c", kEchoServer}));
  }

  void TearDown() override {
    internal::network::ClearNetworkSettings();
    EngineTest::TearDown();
  }

  void StartPeer(Peer& peer) {
    auto keys = korvel::testing::GenerateWireGuardKeys();
    ASSERT_TRUE(keys);
    peer.public_key = keys->public_key;
    ASSERT_TRUE(ns_.Start(kTheirs, {"wireguard-go", "-f", peer.interface}, {"WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1"}));
    ASSERT_TRUE(ns_.WaitForUapiSocket(kTheirs, peer.interface));
    const std::string key_file = dir_ + "/" + peer.interface + ".key";
    std::ofstream(key_file) << keys->private_key << "\n";
    const std::string table = std::to_string(peer.table);
    Must(kTheirs, {"wg", "set", peer.interface, "private-key", key_file, "listen-port", std::to_string(peer.wg_port)});
    Must(kTheirs, {"ip", "addr", "add", peer.address + "/32", "dev", peer.interface});
    Must(kTheirs, {"ip", "link", "set", peer.interface, "up"});
    // Replies leave through the interface of the address they come from.
    Must(kTheirs, {"ip", "route", "add", "198.19.96.0/19", "dev", peer.interface, "table", table});
    Must(kTheirs, {"ip", "rule", "add", "from", peer.address, "table", table});
    auto shim = korvel::testing::ObfsShim::Start({.listen = "198.18.0.2:" + std::to_string(peer.shim_port),
                                                  .forward = "127.0.0.1:" + std::to_string(peer.wg_port),
                                                  .peer_bind = "127.0.0.1:" + std::to_string(peer.bind_port),
                                                  .key_hex = kObfuscationKey,
                                                  .run_under = ns_.Enter(kTheirs)});
    ASSERT_TRUE(shim) << shim.error().What();
    peer.shim = std::move(*shim);
  }

  void InOurs(const std::function<void()>& body) {
    std::thread([&] {
      Status entered = EnterNamespacesOf(ns_.HolderPid(kOurs));
      ASSERT_TRUE(entered) << entered.error().What();
      body();
      // A failed step leaves the run going: its task returns once it stops.
      if (engine_) (void)engine_->StopTunnel();
      runs_.clear();
      engine_.reset();
      server_.reset();
    }).join();
  }

  // Each peer learns the engine's key of this run; the exit node knows us by
  // the secondary address its translation gives us.
  void TrustEngineKey() {
    WaitFor("messages", 1, "client/wg/register");
    const std::string key = Messages("client/wg/register")[0]["data"]["publicKey"];
    for (const Peer& peer : peers_) {
      const std::string ours = peer.interface == "wge" ? "198.19.110.2/32" : "198.19.100.2/32";
      Must(kTheirs, {"wg", "set", peer.interface, "peer", key, "allowed-ips", ours, "endpoint",
                     "127.0.0.1:" + std::to_string(peer.bind_port)});
    }
  }

  Json SiteRecord(int id, Strings subnets) {
    const Peer& peer = peers_[id == 7 ? 0 : 1];
    return {{"siteId", id},
            {"name", peer.interface},
            {"endpoint", "198.18.0.2:" + std::to_string(peer.shim_port)},
            {"publicKey", peer.public_key},
            {"serverIP", peer.address},
            {"remoteSubnets", subnets}};
  }
  Json ExitNode() {
    return {{"connect", true},
            {"endpoint", "198.18.0.2"},
            {"relayPort", peers_[2].shim_port},
            {"publicKey", peers_[2].public_key},
            {"serverIP", "198.19.9.1"},
            {"tunnelIP", "198.19.110.2"},
            {"aliases", {"exit.site.test"}}};
  }

  std::string Must(InteropNamespaces::Side side, std::vector<std::string> args) {
    auto out = ns_.Must(side, args);
    EXPECT_TRUE(out) << out.error().What();
    return out ? *out : "";
  }

  Strings Routes() {
    auto listed = ns_.Run(kOurs, {"ip", "-j", "route", "show", "dev", "korvel"});
    Strings out;
    if (!listed.status) return out;
    for (const auto& route : Json::parse(listed.out.empty() ? "[]" : listed.out)) {
      if (route.value("protocol", "") != "kernel") out.push_back(route["dst"].get<std::string>());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The allowed IPs of a peer on our device, sorted; empty when it has none or is absent.
  Strings AllowedIPs(const std::string& key) {
    std::istringstream lines(Must(kOurs, {"wg", "show", "korvel", "allowed-ips"}));
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with(key)) continue;
      std::istringstream words(line.substr(key.size()));
      Strings out;
      for (std::string word; words >> word;) {
        if (word != "(none)") out.push_back(word);
      }
      std::sort(out.begin(), out.end());
      return out;
    }
    return {};
  }
  bool HasPeer(const std::string& key) {
    return Must(kOurs, {"wg", "show", "korvel", "peers"}).find(key) != std::string::npos;
  }
  bool Resolves(const std::string& name) {
    auto answer = ns_.Run(kOurs, {"drill", "@198.19.200.1", name, "A"});
    return answer.out.find("ANSWER: 0") == std::string::npos && answer.out.find("NOERROR") != std::string::npos;
  }

  // Sends the message and waits until the routes are the expected ones.
  void SendAndExpectRoutes(const Json& message, Strings routes) {
    ASSERT_TRUE(Server().Send(message));
    std::sort(routes.begin(), routes.end());
    ASSERT_TRUE(Eventually([&] { return Routes() == routes; }, 10s))
        << message["type"] << ": routes " << Json(Routes()).dump() << " want " << Json(routes).dump() << "\n"
        << LogCapture::Get().All();
  }
  void ExpectBothSitesReachable() {
    EXPECT_TRUE(ns_.Ping(kOurs, "198.19.5.1", 2)) << LogCapture::Get().All();
    EXPECT_TRUE(ns_.Ping(kOurs, "198.19.6.1", 2)) << LogCapture::Get().All();
  }

  InteropNamespaces ns_;
  std::vector<Peer> peers_;
};

TEST_F(PeersNetnsTest, MessagesChangeExactlyWhatTheyShould) {
  InOurs([&] {
    Client& engine = MakeEngine();
    TunnelConfig tunnel = BaseTunnel();
    tunnel.EnableUAPI = true;
    tunnel.DNS = "127.0.0.1";
    tunnel.UpstreamDNS = {"127.0.0.1:53"};
    tunnel.MatchDomains = {"*.site.test"};
    StartRun(tunnel);
    TrustEngineKey();
    const std::string b = peers_[0].public_key, c = peers_[1].public_key, e = peers_[2].public_key;
    const Strings device_routes = {"100.90.128.0/24", "198.19.200.0/24"};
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
    Strings on_b = AllowedIPs(b), on_c = AllowedIPs(c);
    const int owners = std::count(on_b.begin(), on_b.end(), "198.19.50.0/24") +
                       std::count(on_c.begin(), on_c.end(), "198.19.50.0/24");
    EXPECT_EQ(owners, 1) << Json(on_b).dump() << Json(on_c).dump();
    ExpectBothSitesReachable();

    // Data add: a subnet and an alias of site 8, nothing of site 7.
    SendAndExpectRoutes({{"type", "client/wg/peer/data/add"},
                         {"data",
                          {{"siteId", 8},
                           {"remoteSubnets", {"198.19.60.0/24"}},
                           {"aliases", {{{"alias", "c.site.test"}, {"aliasAddress", "198.19.6.1"}}}}}}},
                        with({"198.19.5.0/24", "198.19.5.1", "198.19.50.0/24", "198.19.6.0/24", "198.19.6.1",
                              "198.19.60.0/24"}));
    EXPECT_EQ(AllowedIPs(b), on_b);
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
    EXPECT_TRUE(Eventually([&] { return Resolves("c2.site.test") && !Resolves("c.site.test"); }));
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
    EXPECT_TRUE(Eventually([&] { return !Resolves("c2.site.test"); }));
    ExpectBothSitesReachable();

    // Peer update: site 7 gives up the shared subnet, which stays routed for
    // site 8 and now sits on its peer.
    ASSERT_TRUE(Server().Send({{"type", "client/wg/peer/update"}, {"data", {{"siteId", 7}, {"remoteSubnets", {"198.19.5.0/24"}}}}}));
    ASSERT_TRUE(Eventually([&] {
      Strings now = AllowedIPs(c);
      return std::count(now.begin(), now.end(), "198.19.50.0/24") == 1;
    }));
    on_b = AllowedIPs(b);
    EXPECT_EQ(std::count(on_b.begin(), on_b.end(), "198.19.50.0/24"), 0) << Json(on_b).dump();
    EXPECT_EQ(Routes(), with({"198.19.5.0/24", "198.19.5.1", "198.19.50.0/24", "198.19.6.0/24", "198.19.6.1"}));

    // Peer remove: site 8 and what only it routed go.
    SendAndExpectRoutes({{"type", "client/wg/peer/remove"}, {"data", {{"siteId", 8}}}},
                        with({"198.19.5.0/24", "198.19.5.1"}));
    EXPECT_FALSE(HasPeer(c));
    EXPECT_TRUE(ns_.Ping(kOurs, "198.19.5.1", 2));

    // A sync that lists site 8 again asks for its peer under "sync-8"; the
    // answer adds it. Site 7 gains a subnet and nothing else changes.
    ASSERT_TRUE(Server().Send(
        {{"type", "client/sync"},
         {"data",
          {{"sites", {SiteRecord(7, {"198.19.5.0/24", "198.19.70.0/24"}), SiteRecord(8, {"198.19.6.0/24"})}}}}}));
    WaitFor("messages", 1, "client/wg/server/peer/add");
    Json request = Messages("client/wg/server/peer/add")[0]["data"];
    EXPECT_EQ(request, (Json{{"siteId", 8}, {"chainId", "sync-8"}}));
    ASSERT_TRUE(Eventually([&] { return Routes() == with({"198.19.5.0/24", "198.19.5.1", "198.19.70.0/24"}); }));
    Json answer = SiteRecord(8, {"198.19.6.0/24"});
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
    const std::string echoed = Must(kOurs, {"/usr/bin/python3", "-c", kEchoClient});
    EXPECT_NE(echoed.find("echo 198.19.110.2 ping"), std::string::npos) << echoed << LogCapture::Get().All();
    EXPECT_NE(echoed.find("tcp 198.19.110.2 flow"), std::string::npos) << echoed;
    EXPECT_TRUE(Resolves("exit.site.test"));
    EXPECT_NE(Must(kOurs, {"ip", "-j", "addr", "show", "dev", "korvel"}).find("198.19.110.2"), std::string::npos);
    ExpectBothSitesReachable();

    SendAndExpectRoutes({{"type", "client/wg/exitnode/disconnect"}, {"data", Json::object()}},
                        with({"198.19.5.0/24", "198.19.5.1", "198.19.70.0/24", "198.19.6.0/24", "198.19.6.1"}));
    EXPECT_FALSE(HasPeer(e));
    EXPECT_EQ(Must(kOurs, {"ip", "-j", "addr", "show", "dev", "korvel"}).find("198.19.110.2"), std::string::npos);
    EXPECT_FALSE(Resolves("exit.site.test"));
    EXPECT_EQ(ns_.Run(kOurs, {"/usr/bin/python3", "-c", kEchoClient}).out.find("echo"), std::string::npos);
    for (const auto& address : internal::network::GetSettings().IPv4Addresses) EXPECT_NE(address, "198.19.110.2");
    ExpectBothSitesReachable();

    ASSERT_TRUE(engine.StopTunnel());
  });
}

}  // namespace
}  // namespace korvel::engine::client
