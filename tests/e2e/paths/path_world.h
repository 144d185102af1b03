// The network of the path scenarios: five network namespaces joined by veth
// pairs, each with a mount namespace of its own (a tmpfs on /run, so every
// wireguard-go keeps its UAPI socket to itself and nothing reaches the
// host's /run):
//
//   client  wan0 198.18.10.2 ── rc 198.18.10.1  router (forwards, masquerades
//           lan0 198.18.20.2 ─┐                  everything leaving rc's side)
//                             │ ra 198.18.11.1 ── wan0 198.18.11.2  site-a
//                             └────────────────── lan0 198.18.20.3  (its LAN)
//                               rb 198.18.12.1 ── wan0 198.18.12.2  site-b
//                               re 198.18.13.1 ── wan0 198.18.13.2  exit
//
// Each site and the exit node run wireguard-go "wg0" on 127.0.0.1:51819
// behind obfuscation shims, which also answer the magic tests: the public
// endpoint on wan0:51830, the relay on wan0:21820, WireGuard's own port for
// an endpoint given without one on wan0:51820, and for site-a its LAN
// endpoint on lan0:51830. Inside the tunnel a site is 198.19.N.1 (with the
// tunnel echo on 51821) and both sites hold 198.19.50.1 of the shared subnet
// 198.19.50.0/24, where a UDP echo on port 7007 answers with the site's name.
// The exit node is 198.19.9.1 and knows the client as 198.19.110.2.
//
// The router is also the client's resolver for the sites' names, on
// 198.18.10.1:53: "site-a.example.test" is a site's public address,
// "relay-a.example.test" its relay, "lan-a.example.test" site-a's LAN one.
//
// Paths are cut by drop rules in the router's forward chain (or a site's
// own), or by taking a link down, always inside these namespaces. Datagrams
// over a path are counted by counter rules at the head of that chain, or in
// the client's own chains, which its LAN link passes too.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/json.h"
#include "lib/proc/proc.h"
#include "tests/e2e/paths/name_server.h"
#include "tests/fixtures/netns/interop_namespaces.h"
#include "tests/fixtures/obfs_shim/obfs_shim.h"

namespace korvel::e2e::paths {

enum class Node { kClient, kRouter, kSiteA, kSiteB, kExit };
// The shims of a site, by the path they stand for; kMoved is site-a's public
// address after MovePublicAddress.
enum class SitePath { kPublic, kRelay, kLan, kMoved };

inline constexpr const char* kClientTunnelCIDR = "198.19.100.2/24";
inline constexpr const char* kTunnelAddress = "198.19.100.2";
inline constexpr const char* kUtilitySubnet = "198.19.200.0/24";
inline constexpr const char* kSharedSubnet = "198.19.50.0/24";
inline constexpr const char* kSharedEcho = "198.19.50.1";
inline constexpr int kSharedEchoPort = 7007;
inline constexpr const char* kExitServerIP = "198.19.9.1";
inline constexpr const char* kExitTunnelIP = "198.19.110.2";

// What the sites' records hold besides their addresses.
struct SiteRecordOptions {
  bool shared_subnet = false;  // claim kSharedSubnet
  bool lan = false;            // site-a: list its LAN endpoint
  bool portless = false;       // the public endpoint without its port
  bool named = false;          // every endpoint by its name (NamedEndpoint)
};

class PathWorld {
 public:
  // Why the scenarios cannot run here, or empty.
  static std::string Unavailable();
  // key_hex: the obfuscation key; scratch: a folder for key files.
  static Result<std::unique_ptr<PathWorld>> Create(const std::string& key_hex, const std::string& scratch);
  ~PathWorld();
  PathWorld(const PathWorld&) = delete;
  PathWorld& operator=(const PathWorld&) = delete;

  pid_t HolderPid(Node node) const;
  // nsenter into the node's network and mount namespaces.
  std::vector<std::string> Enter(Node node) const;
  proc::RunResult Run(Node node, std::vector<std::string> args, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  Result<std::string> Must(Node node, std::vector<std::string> args) const;

  static int64_t SiteId(Node site) { return site == Node::kSiteA ? 101 : 102; }
  static std::string SiteName(Node site) { return site == Node::kSiteA ? "site-a" : "site-b"; }
  static std::string PublicEndpoint(Node node);  // wan0:51830
  static std::string RelayAddress(Node site);    // wan0's address
  static std::string LanEndpoint() { return "198.18.20.3:51830"; }
  static std::string MovedEndpoint() { return "198.18.11.3:51830"; }
  static std::string ServerIP(Node site);
  // The name the world's name server gives a site's path (kPublic, kRelay,
  // or site-a's kLan), and that path's endpoint by it ("name:port"; the
  // relay's without a port, as the server names it).
  static std::string HostName(Node site, SitePath path);
  static std::string NamedEndpoint(Node site, SitePath path);
  static std::string NameServerAddress() { return "198.18.10.1:53"; }

  const std::string& PublicKey(Node node) const { return keys_.at(node).public_key; }
  // The site as the control server describes it.
  nlohmann::json SiteRecord(Node site, const SiteRecordOptions& options = {}) const;
  // "client/wg/exitnode/connect" for the exit node.
  nlohmann::json ExitNodeConnect() const;
  // The sites' name server on the router.
  const NameServer& names() const { return *names_; }
  NameServer& names() { return *names_; }
  // Another name server, on address:53 inside the node (the address must be
  // one of the node's).
  Result<std::unique_ptr<NameServer>> StartNameServer(Node node, const std::string& address,
                                                      const std::map<std::string, std::string>& names) const;

  // Lets the engine's key into every site and the exit node.
  Status AllowClient(const std::string& public_key);

  // A drop rule in the router's forward chain (nft syntax, e.g.
  // "ip daddr 198.18.11.2 udp dport 51830"); returns its handle.
  Result<int> Drop(const std::string& match);
  Status Restore(int handle);
  // Sets a link of a node up or down.
  Status SetLink(Node node, const std::string& link, bool up);

  // A counter rule for the match at the head of the router's forward chain,
  // ahead of every cut; returns its handle.
  Result<int> Count(const std::string& match);
  // The datagrams the counter rule of that handle has seen.
  Result<uint64_t> Counted(int handle) const;
  // The same in the client's own output chain (sent == true: what it sent)
  // or input chain (what it received), which its LAN link passes too.
  Result<int> CountAtClient(const std::string& match, bool sent);
  Result<uint64_t> CountedAtClient(int handle, bool sent) const;

  // Site-a's public address moves to MovedEndpoint, as when its NAT gives it
  // a new one: a shim there forwards to its wireguard-go and sends to the
  // client's port on the router (client_port: the engine's), which the
  // router now takes in as a full-cone NAT would.
  Status MovePublicAddress(uint16_t client_port);
  // One ping from the site to the client whose datagram leaves over `path`:
  // the site's wireguard-go answers through whichever shim last brought it
  // a packet of the client, and is first pointed at that path's shim. The
  // client's answer may come back over another path.
  Status PingClientOver(Node site, SitePath path);

  // What the exit node saw, for a failed wait on it: the datagrams that
  // crossed the router each way, its wireguard-go's peer and that
  // wireguard-go's log, so a lost handshake shows where it was lost; and how
  // far the wall clock was set since set-up.
  std::string ExitNodeReport() const;

  // The name of the site whose shared-subnet echo answered a datagram sent
  // from the client, or empty when none answered within the timeout.
  std::string SharedSubnetOwner(std::chrono::milliseconds timeout = std::chrono::milliseconds(800)) const;

 private:
  PathWorld() = default;
  Status SetUp(const std::string& key_hex, const std::string& scratch);
  Status StartHolder(Node node);
  Status Link(Node a, const std::string& a_name, const std::string& a_cidr, Node b, const std::string& b_name,
              const std::string& b_cidr);
  Status StartWireGuard(Node node, const std::string& server_ip, const std::string& scratch);
  Status StartShim(Node node, const std::string& listen, int peer_port, const std::string& key_hex);
  // log: a file for the program's output; empty: none is kept.
  Status Spawn(Node node, std::vector<std::string> args, const std::string& log = "");
  // A counter rule at the head of a chain ("inet cut forward") of the node,
  // and what the rule of that handle counted.
  Result<int> AddCounter(Node node, const std::string& chain, const std::string& match);
  Result<uint64_t> ReadCounter(Node node, const std::string& chain, int handle) const;

  std::map<Node, proc::Child> holders_;
  std::map<Node, testing::WireGuardKeys> keys_;
  std::vector<std::unique_ptr<testing::ObfsShim>> shims_;
  std::vector<proc::Child> started_;
  std::unique_ptr<NameServer> names_;
  std::string key_hex_;
  std::string client_key_;  // the engine's, once allowed
  std::string exit_log_;    // the exit node's wireguard-go log
  int exit_sent_ = 0;       // router counters of the exit node's datagrams
  int exit_answered_ = 0;
  // Wall clock less steady clock at set-up: a handshake's timestamp is wall
  // time, and a peer refuses one older than the last it took.
  std::chrono::nanoseconds wall_offset_{};
};

}  // namespace korvel::e2e::paths
