// The namespaces of the engine's peer and exit-node tests: the real engine in
// "ours", three wireguard-go peers behind obfuscation shims in "theirs":
//
//   ours: engine "korvel" 198.19.100.2/24, DNS proxy 198.19.200.1, veth 198.18.0.1
//   theirs: site 7 wgb 198.19.5.1 (shim :51830, a second one as its relay :51833),
//           site 8 wgc 198.19.6.1 (shim :51831),
//           exit node wge 198.19.9.1 and 198.19.9.2 (shims :51832 and :51834);
//           replies leave by source
//
// The exit node knows us by either secondary address its translation may
// give us (198.19.110.2 or .3) and echoes UDP and TCP on every address with
// the source it saw.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/client/client_test_support.h"
#include "engine/client/netns_test_support.h"
#include "engine/internal/network/settings.h"
#include "tests/fixtures/netns/interop_namespaces.h"
#include "tests/fixtures/obfs_shim/obfs_shim.h"

namespace korvel::engine::client {

using korvel::testing::InteropNamespaces;
using Strings = std::vector<std::string>;

// Serves each address of its arguments on its own sockets, so replies leave
// from the address they answer for.
inline constexpr const char* kEchoServer = R"(
import socket, sys, threading
def udp(address):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind((address, 7007))
    while True:
        data, peer = u.recvfrom(2048); u.sendto(b"echo " + peer[0].encode() + b" " + data, peer)
def tcp(address):
    t = socket.socket(); t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); t.bind((address, 7007)); t.listen(4)
    while True:
        c, peer = t.accept(); data = c.recv(2048); c.sendall(b"tcp " + peer[0].encode() + b" " + data); c.close()
for address in sys.argv[1:]:
    for serve in (udp, tcp):
        threading.Thread(target=serve, args=(address,), daemon=True).start()
threading.Event().wait()
)";
// The echo server's address is its one argument.
inline constexpr const char* kEchoClient = R"(
import socket, sys
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.settimeout(5); u.sendto(b"ping", (sys.argv[1], 7007))
print(u.recvfrom(2048)[0].decode())
t = socket.create_connection((sys.argv[1], 7007), timeout=5); t.sendall(b"flow"); print(t.recv(2048).decode())
)";

struct NetnsPeer {
  std::string interface;
  Strings addresses;  // the peer's own addresses inside the tunnel; the first is its server IP
  int wg_port, shim_port, bind_port, table;
  std::string public_key;
  std::unique_ptr<korvel::testing::ObfsShim> shim;
};

class PeersNetnsTest : public EngineTest {
 protected:
  static constexpr auto kOurs = InteropNamespaces::kOurs;
  static constexpr auto kTheirs = InteropNamespaces::kTheirs;
  // The second ways in: site 7's relay and the exit node's other endpoint.
  static constexpr int kRelayShimPort = 51833;
  static constexpr int kExitSecondShimPort = 51834;

  void SetUp() override {
    if (auto why = InteropNamespaces::Unavailable({"wg", "wireguard-go", "ping", "dig", "/usr/bin/python3"})) {
      GTEST_SKIP() << *why;
    }
    EngineTest::SetUp();
    ASSERT_TRUE(ns_.SetUp());
    Must(kOurs, {"sh", "-c", kLoopbackResolvConfOverlay});
    peers_.resize(3);
    peers_[0] = {"wgb", {"198.19.5.1"}, 51820, 51830, 51840, 5, {}, nullptr};
    peers_[1] = {"wgc", {"198.19.6.1"}, 51821, 51831, 51841, 6, {}, nullptr};
    peers_[2] = {"wge", {"198.19.9.1", "198.19.9.2"}, 51822, 51832, 51842, 9, {}, nullptr};
    for (NetnsPeer& peer : peers_) StartPeer(peer);
    StartShim(peers_[0], kRelayShimPort, 51843);
    StartShim(peers_[2], kExitSecondShimPort, 51844);
    ASSERT_TRUE(ns_.Start(kTheirs, {"/usr/bin/python3", "-c", kEchoServer, "198.19.9.1", "198.19.9.2"}));
  }

  void TearDown() override {
    internal::network::ClearNetworkSettings();
    EngineTest::TearDown();
  }

  void StartPeer(NetnsPeer& peer) {
    auto keys = korvel::testing::GenerateWireGuardKeys();
    ASSERT_TRUE(keys);
    peer.public_key = keys->public_key;
    ASSERT_TRUE(ns_.Start(kTheirs, {"wireguard-go", "-f", peer.interface}, {"WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1"}));
    ASSERT_TRUE(ns_.WaitForUapiSocket(kTheirs, peer.interface));
    const std::string key_file = dir_ + "/" + peer.interface + ".key";
    std::ofstream(key_file) << keys->private_key << "\n";
    const std::string table = std::to_string(peer.table);
    Must(kTheirs, {"wg", "set", peer.interface, "private-key", key_file, "listen-port", std::to_string(peer.wg_port)});
    for (const std::string& address : peer.addresses) {
      Must(kTheirs, {"ip", "addr", "add", address + "/32", "dev", peer.interface});
      // Replies leave through the interface of the address they come from.
      Must(kTheirs, {"ip", "rule", "add", "from", address, "table", table});
    }
    Must(kTheirs, {"ip", "link", "set", peer.interface, "up"});
    Must(kTheirs, {"ip", "route", "add", "198.19.96.0/19", "dev", peer.interface, "table", table});
    peer.shim = StartShimProcess(peer, peer.shim_port, peer.bind_port);
  }
  // Another obfuscated way to the peer; the peer follows whichever our side uses.
  void StartShim(const NetnsPeer& peer, int listen_port, int bind_port) {
    extra_shims_.push_back(StartShimProcess(peer, listen_port, bind_port));
  }
  std::unique_ptr<korvel::testing::ObfsShim> StartShimProcess(const NetnsPeer& peer, int listen_port, int bind_port) {
    auto shim = korvel::testing::ObfsShim::Start({.listen = "198.18.0.2:" + std::to_string(listen_port),
                                                  .forward = "127.0.0.1:" + std::to_string(peer.wg_port),
                                                  .peer_bind = "127.0.0.1:" + std::to_string(bind_port),
                                                  .key_hex = kObfuscationKey,
                                                  .run_under = ns_.Enter(kTheirs)});
    EXPECT_TRUE(shim) << shim.error().What();
    return shim ? std::move(*shim) : nullptr;
  }

  // Runs the body on a thread inside our namespaces; the engine, its runs
  // and the control server end there too.
  void InOurs(const std::function<void()>& body) { InNamespacesOf(ns_.HolderPid(kOurs), body); }

  // Each peer learns the engine's key of this run; the exit node knows us by
  // the secondary addresses its translation gives us.
  void TrustEngineKey() {
    WaitFor("messages", 1, "client/wg/register");
    const std::string key = Messages("client/wg/register")[0]["data"]["publicKey"];
    for (const NetnsPeer& peer : peers_) {
      const std::string ours = peer.interface == "wge" ? "198.19.110.2/32,198.19.110.3/32" : "198.19.100.2/32";
      Must(kTheirs, {"wg", "set", peer.interface, "peer", key, "allowed-ips", ours, "endpoint",
                     "127.0.0.1:" + std::to_string(peer.bind_port)});
    }
  }

  static inline const Strings kDeviceRoutes = {"100.90.128.0/24", "198.19.100.0/24", "198.19.200.0/24"};
  static Strings WithDeviceRoutes(Strings more) {
    more.insert(more.end(), kDeviceRoutes.begin(), kDeviceRoutes.end());
    std::sort(more.begin(), more.end());
    return more;
  }
  nlohmann::json ConnectMessage(nlohmann::json sites) {
    return {{"type", "client/wg/connect"},
            {"data", {{"tunnelIP", "198.19.100.2/24"}, {"utilitySubnet", "198.19.200.0/24"}, {"sites", sites}}}};
  }

  nlohmann::json SiteRecord(int id, Strings subnets) {
    const NetnsPeer& peer = peers_[id == 7 ? 0 : 1];
    return {{"siteId", id},
            {"name", peer.interface},
            {"endpoint", "198.18.0.2:" + std::to_string(peer.shim_port)},
            {"publicKey", peer.public_key},
            {"serverIP", peer.addresses[0]},
            {"remoteSubnets", subnets}};
  }
  nlohmann::json ExitNode() {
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

  // The routes of our interface other than the kernel's own, sorted.
  Strings Routes() {
    auto listed = ns_.Run(kOurs, {"ip", "-j", "route", "show", "dev", "korvel"});
    Strings out;
    if (!listed.status) return out;
    for (const auto& route : nlohmann::json::parse(listed.out.empty() ? "[]" : listed.out)) {
      if (route.value("protocol", "") != "kernel") out.push_back(route["dst"].get<std::string>());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The IPv4 addresses of our interface, sorted.
  Strings Addresses() {
    Strings out;
    for (const auto& link : nlohmann::json::parse(Must(kOurs, {"ip", "-j", "-4", "addr", "show", "dev", "korvel"}))) {
      for (const auto& address : link["addr_info"]) out.push_back(address["local"].get<std::string>());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // A column of `wg show korvel <what>` for every peer, by key: the words after it, sorted.
  std::map<std::string, Strings> PeerColumns(const std::string& what) {
    std::map<std::string, Strings> out;
    std::istringstream lines(Must(kOurs, {"wg", "show", "korvel", what}));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string key;
      if (!(words >> key)) continue;
      Strings& column = out[key];
      for (std::string word; words >> word;) {
        if (word != "(none)") column.push_back(word);
      }
      std::sort(column.begin(), column.end());
    }
    return out;
  }
  // The column for one peer; empty when it has none or is absent.
  Strings PeerColumn(const std::string& what, const std::string& key) {
    auto columns = PeerColumns(what);
    auto it = columns.find(key);
    return it == columns.end() ? Strings{} : std::move(it->second);
  }
  // The allowed IPs of a peer on our device, sorted; empty when it has none or is absent.
  Strings AllowedIPs(const std::string& key) { return PeerColumn("allowed-ips", key); }
  // Every peer's allowed IPs in one read: the optimiser may move a subnet two
  // sites share between two separate reads, counting it twice or not at all.
  using AllowedIPSnapshot = std::map<std::string, Strings>;
  AllowedIPSnapshot AllowedIPsOfAll() { return PeerColumns("allowed-ips"); }
  static Strings IPsOf(const AllowedIPSnapshot& snapshot, const std::string& key) {
    auto it = snapshot.find(key);
    return it == snapshot.end() ? Strings{} : it->second;
  }
  // The peer's endpoint on our device; empty when it has none or is absent.
  std::string PeerEndpoint(const std::string& key) {
    Strings words = PeerColumn("endpoints", key);
    return words.empty() ? "" : words[0];
  }
  bool HasPeer(const std::string& key) {
    return Must(kOurs, {"wg", "show", "korvel", "peers"}).find(key) != std::string::npos;
  }
  // The proxy answers its own records at once and, as it should, stays
  // silent when the upstream fails: a name it must not answer is asked with a
  // short wait, one it must answer with a long one.
  static constexpr int kAnswerSeconds = 5;
  static constexpr int kSilenceSeconds = 1;
  // The proxy's answer for the name, or empty when it gives none in time.
  std::string Answer(const std::string& name, int wait_seconds = kAnswerSeconds) {
    auto answer = ns_.Run(kOurs, {"dig", "+nosearch", "+short", "+tries=1", "+time=" + std::to_string(wait_seconds),
                                  "A", name, "@198.19.200.1"});
    if (!answer.status) return "";
    std::istringstream lines(answer.out);
    std::string line;
    std::getline(lines, line);
    return line;
  }
  // The answer, waited for as long as the expected one needs: none is a short wait.
  std::string AnswerExpecting(const std::string& name, const std::string& expected) {
    return Answer(name, expected.empty() ? kSilenceSeconds : kAnswerSeconds);
  }
  bool Resolves(const std::string& name) { return !Answer(name).empty(); }
  bool Unanswered(const std::string& name) { return Answer(name, kSilenceSeconds).empty(); }
  // How many of the two sites' peers carry the CIDR in the snapshot.
  int PeersCarrying(const std::string& cidr, const AllowedIPSnapshot& snapshot) {
    int count = 0;
    for (const NetnsPeer* peer : {&peers_[0], &peers_[1]}) {
      const Strings on = IPsOf(snapshot, peer->public_key);
      count += static_cast<int>(std::count(on.begin(), on.end(), cidr));
    }
    return count;
  }
  int PeersCarrying(const std::string& cidr) { return PeersCarrying(cidr, AllowedIPsOfAll()); }
  // A read in which the shared CIDR sits on exactly one peer, or the last one
  // within 10 s: a move is two device updates, so a read between them finds it
  // on none.
  AllowedIPSnapshot SettledSnapshot(const std::string& cidr) {
    AllowedIPSnapshot snapshot;
    Eventually(
        [&] {
          snapshot = AllowedIPsOfAll();
          return PeersCarrying(cidr, snapshot) == 1;
        },
        std::chrono::seconds(10));
    return snapshot;
  }

  // Sends the message and waits until the routes are the expected ones.
  void SendAndExpectRoutes(const nlohmann::json& message, Strings routes) {
    ASSERT_TRUE(Server().Send(message));
    std::sort(routes.begin(), routes.end());
    ASSERT_TRUE(Eventually([&] { return Routes() == routes; }, std::chrono::seconds(10)))
        << message["type"] << ": routes " << nlohmann::json(Routes()).dump() << " want "
        << nlohmann::json(routes).dump() << "\n"
        << LogCapture::Get().All();
  }
  // Sends the message and returns once the engine has handled it: handlers
  // run one at a time, so the answer to a cancel of an unknown chain sent
  // after it marks its end.
  void SendAndSettle(const nlohmann::json& message) {
    ASSERT_TRUE(Server().Send(message));
    const std::string chain = "settle-" + std::to_string(++settles_);
    ASSERT_TRUE(Server().Send({{"type", "client/wg/peer/chain/cancel"}, {"data", {{"chainId", chain}}}}));
    ASSERT_TRUE(Eventually([&] { return LogCapture::Get().Contains("no active sender found for chain " + chain); },
                           std::chrono::seconds(20)))
        << message["type"] << " not handled\n"
        << LogCapture::Get().All();
  }
  void ExpectBothSitesReachable() {
    EXPECT_TRUE(ns_.Ping(kOurs, "198.19.5.1", 2)) << LogCapture::Get().All();
    EXPECT_TRUE(ns_.Ping(kOurs, "198.19.6.1", 2)) << LogCapture::Get().All();
  }

  InteropNamespaces ns_;
  std::vector<NetnsPeer> peers_;
  std::vector<std::unique_ptr<korvel::testing::ObfsShim>> extra_shims_;
  int settles_ = 0;
};

}  // namespace korvel::engine::client
