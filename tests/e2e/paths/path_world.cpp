/*
 * Builds a small routed network from Linux namespaces for end-to-end path tests: a client behind a
 * masquerading router, two sites and an exit node. Create runs SetUp, whose order matters: holder
 * processes first, since links and commands find a namespace by its holder's pid, then veth links,
 * the router's nftables rules, WireGuard with its shims on each node, and the name server last.
 * AllowClient then admits the client's key, after which a test can cut, count or move traffic and
 * ask which site answers. Commands reach a node through Run and Must, and background processes
 * through Spawn, which records them for the destructor.
 */
#include "tests/e2e/paths/path_world.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "lib/fsutil/unique_fd.h"
#include "lib/task/context.h"
#include "tests/fixtures/paths/paths.h"

namespace korvel::e2e::paths {

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr const char* kPlainPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

// The tunnel's shared-subnet echo of one site: answers with its name.
constexpr const char* kNamedEcho = R"(
import socket, sys
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind((sys.argv[1], int(sys.argv[2])))
while True:
    data, peer = u.recvfrom(2048); u.sendto(sys.argv[3].encode(), peer)
)";

// One datagram to the shared subnet's echo; prints the answer, or nothing.
constexpr const char* kEchoClient = R"(
import socket, sys
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.settimeout(float(sys.argv[3]))
u.sendto(b"who", (sys.argv[1], int(sys.argv[2])))
try:
    print(u.recvfrom(2048)[0].decode())
except OSError:
    pass
)";

// The index of a node in the 198.18.1N.0/24 links of the router.
int Index(Node node) {
  switch (node) {
    case Node::kSiteA: return 1;
    case Node::kSiteB: return 2;
    case Node::kExit: return 3;
    default: return 0;
  }
}

// The gap between the wall clock and the steady clock stays nearly constant while time merely
// passes, so a change between two readings means that the wall clock was set.
std::chrono::nanoseconds WallOffset() {
  return std::chrono::system_clock::now().time_since_epoch() - std::chrono::steady_clock::now().time_since_epoch();
}

// SIGKILL followed by a wait of up to five seconds to reap the process. Both results are dropped
// because teardown goes on regardless, and a child that never started is skipped.
void Kill(proc::Child& child) {
  if (!child.Started()) return;
  (void)child.Signal(SIGKILL);
  (void)child.Wait(5000ms);
}

}  // namespace

// An empty result means that the needed tools were found; otherwise the text says why the tests
// can't run here.
std::string PathWorld::Unavailable() {
  auto why = testing::InteropNamespaces::Unavailable({"wg", "wireguard-go", "nft", "ping", "/usr/bin/python3"});
  return why.value_or("");
}

std::string PathWorld::PublicEndpoint(Node node) { return fmt::format("198.18.1{}.2:51830", Index(node)); }
std::string PathWorld::RelayAddress(Node site) { return fmt::format("198.18.1{}.2", Index(site)); }
std::string PathWorld::ServerIP(Node site) { return fmt::format("198.19.{}.1", Index(site)); }

// A path that is neither relay nor LAN gets the "site" prefix, and a node other than site A gets
// "b": site B over the relay is relay-b.example.test.
std::string PathWorld::HostName(Node site, SitePath path) {
  const char* kind = path == SitePath::kRelay ? "relay" : path == SitePath::kLan ? "lan" : "site";
  return fmt::format("{}-{}.example.test", kind, site == Node::kSiteA ? "a" : "b");
}

// The relay name carries no port, just as SiteRecord's numeric relay endpoint is a bare address.
std::string PathWorld::NamedEndpoint(Node site, SitePath path) {
  return path == SitePath::kRelay ? HostName(site, path) : HostName(site, path) + ":51830";
}

// If SetUp fails halfway, the returning function destroys the world, so the destructor clears up
// whatever had been started by then.
Result<std::unique_ptr<PathWorld>> PathWorld::Create(const std::string& key_hex, const std::string& scratch) {
  std::unique_ptr<PathWorld> world(new PathWorld());
  if (Status up = world->SetUp(key_hex, scratch); !up) return Fail(Wrap(up.error(), "failed to set up the path world"));
  return world;
}

// Teardown runs from the inside out: the name server and shims, then the spawned processes, newest
// first, and the holders last. A namespace lives as long as a process is in it, so its occupants
// have to go before the holder's death can release it.
PathWorld::~PathWorld() {
  names_.reset();
  shims_.clear();
  for (auto it = started_.rbegin(); it != started_.rend(); ++it) Kill(*it);
  // The veth pairs go with their namespaces.
  for (auto& [node, holder] : holders_) Kill(holder);
}

Status PathWorld::StartHolder(Node node) {
  // The private propagation keeps the tmpfs on /run out of the host's mounts. The exec turns the
  // shell into sleep under the same pid, so the pid recorded here stays the one nsenter needs.
  auto child = proc::Spawn(proc::Command{
      "unshare",
      {"--net", "--mount", "--propagation", "private", "--", "sh", "-c",
       "mount -t tmpfs tmpfs /run && mkdir -m 0700 /run/wireguard && ip link set lo up && exec sleep infinity"}});
  if (!child) return Fail(child.error());
  // Stored before the probe below, because Run looks the holder up in this map, and so that the
  // destructor also kills a holder that never becomes ready.
  holders_[node] = std::move(*child);
  // Ready once its private /run/wireguard exists.
  for (int i = 0; i < 250; ++i) {
    // 250 tries with 20 ms between them allow about five seconds, plus the time the probes
    // themselves take.
    if (Run(node, {"test", "-d", "/run/wireguard"}).status) return {};
    std::this_thread::sleep_for(20ms);
  }
  return Failf("a namespace holder did not come up");
}

// Throws for a node without a holder, so StartHolder must have run for it first.
pid_t PathWorld::HolderPid(Node node) const { return holders_.at(node).pid(); }

// The mount namespace is entered along with the network one because each node has its own
// /run/wireguard. That lets every WireGuard node call its interface wg0 without their control
// sockets colliding.
std::vector<std::string> PathWorld::Enter(Node node) const {
  return {"nsenter", "-t", std::to_string(HolderPid(node)), "-n", "-m", "--"};
}

// Standard error is merged into the output, which is how Must can show a tool's own complaint in
// its error.
proc::RunResult PathWorld::Run(Node node, std::vector<std::string> args, std::chrono::milliseconds timeout) const {
  std::vector<std::string> words = Enter(node);
  words.insert(words.end(), args.begin(), args.end());
  return proc::Run(task::Context::Background(),
                   proc::Command{.program = words[0],
                                 .args = {words.begin() + 1, words.end()},
                                 .search_path = std::string(proc::kTrustedSearchPath),
                                 .env = {kPlainPath}},
                   {.combine_output = true, .timeout = timeout});
}

// For commands that have to succeed: a failure carries the command line and its output. The node
// isn't named in it.
Result<std::string> PathWorld::Must(Node node, std::vector<std::string> args) const {
  auto result = Run(node, args);
  if (!result.status) return Fail(Wrapf(result.status.error(), "{}: {}", fmt::join(args, " "), result.out));
  return result.out;
}

// Returns once the process is launched, not once it is ready, so a caller that depends on it has
// to poll, as StartWireGuard does. An early exit of the process isn't noticed here.
Status PathWorld::Spawn(Node node, std::vector<std::string> args, const std::string& log) {
  std::vector<std::string> words = Enter(node);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<std::string> env = {kPlainPath, "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1"};
  fsutil::UniqueFd out;
  if (!log.empty()) {
    env.push_back("LOG_LEVEL=verbose");
    // Each start begins with an empty log, readable by the owner alone, and O_NOFOLLOW makes the
    // open fail if the name is a symbolic link.
    out.Reset(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!out) return Fail(Wrapf(ErrnoError(errno), "failed to open {}", log));
  }
  auto child = proc::Spawn(proc::Command{.program = words[0],
                                         .args = {words.begin() + 1, words.end()},
                                         .search_path = std::string(proc::kTrustedSearchPath),
                                         .env = std::move(env)},
                           {.out = out.get(), .err = out.get()});
  if (!child) return Fail(child.error());
  // From here the world owns the process, and the destructor kills it before the holders.
  started_.push_back(std::move(*child));
  return {};
}

// Creates the pair inside a's namespace with the peer end placed straight into b's, so both
// holders must already be running.
Status PathWorld::Link(Node a, const std::string& a_name, const std::string& a_cidr, Node b,
                       const std::string& b_name, const std::string& b_cidr) {
  if (auto made = Must(a, {"ip", "link", "add", a_name, "type", "veth", "peer", "name", b_name, "netns",
                           std::to_string(HolderPid(b))});
      !made) {
    return Fail(made.error());
  }
  // Each end is configured from within its own namespace, since neither side can see the other's
  // interface.
  for (auto [node, name, cidr] : {std::tuple{a, a_name, a_cidr}, std::tuple{b, b_name, b_cidr}}) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"ip", "addr", "add", cidr, "dev", name},
                                                 std::vector<std::string>{"ip", "link", "set", name, "up"}}) {
      if (auto done = Must(node, args); !done) return Fail(done.error());
    }
  }
  return {};
}

// Generates the node's keys, starts wireguard-go and waits for its control socket before
// configuring wg0. The keys stay in keys_, from which SiteRecord and ExitNodeConnect take the
// public half.
Status PathWorld::StartWireGuard(Node node, const std::string& server_ip, const std::string& scratch) {
  auto keys = testing::GenerateWireGuardKeys();
  if (!keys) return Fail(keys.error());
  keys_[node] = *keys;
  const std::string key_file = fmt::format("{}/wg-{}.key", scratch, Index(node));
  {
    // The inner scope closes the stream, which flushes the key to disk before wg reads the file
    // further down.
    std::ofstream out(key_file);
    out << keys->private_key << "\n";
  }
  ::chmod(key_file.c_str(), 0600);
  if (node == Node::kExit) exit_log_ = scratch + "/wireguard-go-exit.log";
  if (Status started = Spawn(node, {"wireguard-go", "-f", "wg0"}, node == Node::kExit ? exit_log_ : "");
      !started) {
    return started;
  }
  bool ready = false;
  for (int i = 0; i < 250 && !ready; ++i) {
    // The wg tool configures wireguard-go through this socket, so the commands below would fail if
    // they ran before it exists.
    ready = Run(node, {"test", "-S", "/run/wireguard/wg0.sock"}).status.has_value();
    if (!ready) std::this_thread::sleep_for(20ms);
  }
  if (!ready) return Failf("wireguard-go did not come up");
  // The client has a different tunnel address towards the exit node than towards the sites.
  const std::string client = node == Node::kExit ? kExitTunnelIP : kTunnelAddress;
  for (const std::vector<std::string>& args : {
           // The listen port has to match the shims' forward address. The server address is a /32
           // and so brings no route to the client, hence the explicit one, which can be added only
           // once wg0 is up.
           std::vector<std::string>{"wg", "set", "wg0", "private-key", key_file, "listen-port", "51819"},
           std::vector<std::string>{"ip", "addr", "add", server_ip + "/32", "dev", "wg0"},
           std::vector<std::string>{"ip", "link", "set", "wg0", "up"},
           std::vector<std::string>{"ip", "route", "add", client + "/32", "dev", "wg0"}}) {
    if (auto done = Must(node, args); !done) return Fail(done.error());
  }
  return {};
}

Status PathWorld::StartShim(Node node, const std::string& listen, int peer_port, const std::string& key_hex) {
  auto shim = testing::ObfsShim::Start({.listen = listen,
                                        .forward = "127.0.0.1:51819",
                                        .peer_bind = "127.0.0.1:" + std::to_string(peer_port),
                                        .key_hex = key_hex,
                                        .run_under = Enter(node)});
  if (!shim) return Fail(shim.error());
  shims_.push_back(std::move(*shim));
  return {};
}

Status PathWorld::SetUp(const std::string& key_hex, const std::string& scratch) {
  // Kept because MovePublicAddress starts one more shim with the same key later on.
  key_hex_ = key_hex;
  wall_offset_ = WallOffset();
  // All the holders come up before the first link, as Link needs the pid at both ends.
  for (Node node : {Node::kClient, Node::kRouter, Node::kSiteA, Node::kSiteB, Node::kExit}) {
    if (Status started = StartHolder(node); !started) return started;
  }
  if (Status linked = Link(Node::kClient, "wan0", "198.18.10.2/24", Node::kRouter, "rc", "198.18.10.1/24"); !linked) {
    return linked;
  }
  for (Node node : {Node::kSiteA, Node::kSiteB, Node::kExit}) {
    const int n = Index(node);
    if (Status linked = Link(Node::kRouter, fmt::format("r{}", n), fmt::format("198.18.1{}.1/24", n), node, "wan0",
                             fmt::format("198.18.1{}.2/24", n));
        !linked) {
      return linked;
    }
    if (auto routed = Must(node, {"ip", "route", "add", "default", "via", fmt::format("198.18.1{}.1", n)}); !routed) {
      return Fail(routed.error());
    }
  }
  // This link joins the client to site A directly, so its traffic never crosses the router and is
  // neither cut nor counted there.
  if (Status linked = Link(Node::kClient, "lan0", "198.18.20.2/24", Node::kSiteA, "lan0", "198.18.20.3/24"); !linked) {
    return linked;
  }
  if (auto routed = Must(Node::kClient, {"ip", "route", "add", "default", "via", "198.18.10.1"}); !routed) {
    return Fail(routed.error());
  }
  // The router forwards and hides the client behind its own addresses; the
  // forward chain starts empty and takes the cuts.
  if (auto forwarding = Must(Node::kRouter, {"sysctl", "-qw", "net.ipv4.ip_forward=1"}); !forwarding) {
    return Fail(forwarding.error());
  }
  // Packets leaving towards a site or the exit node take the router's address on that link, so
  // site A sees the client as 198.18.11.1. The forward chain has no drop policy, so whatever no
  // rule cuts passes.
  if (auto nat = Must(Node::kRouter,
                      {"nft", "add table ip nat; "
                              "add chain ip nat post { type nat hook postrouting priority 100; }; "
                              "add rule ip nat post oifname != \"rc\" masquerade; "
                              "add table inet cut; "
                              "add chain inet cut forward { type filter hook forward priority 0; }"});
      !nat) {
    return Fail(nat.error());
  }
  const std::string exit_node = RelayAddress(Node::kExit);
  // Both counters are in place before any shim starts, so they cover the exit node's traffic from
  // the beginning.
  auto sent = Count(fmt::format("ip daddr {} udp dport 51830", exit_node));
  if (!sent) return Fail(sent.error());
  exit_sent_ = *sent;
  auto answered = Count(fmt::format("ip saddr {} udp sport 51830", exit_node));
  if (!answered) return Fail(answered.error());
  exit_answered_ = *answered;

  for (Node node : {Node::kSiteA, Node::kSiteB, Node::kExit}) {
    const std::string server = node == Node::kExit ? kExitServerIP : ServerIP(node);
    if (Status wg = StartWireGuard(node, server, scratch); !wg) return wg;
    if (Status shim = StartShim(node, PublicEndpoint(node), 51840, key_hex); !shim) return shim;
    // The exit node is reachable only through its public shim and needs none of the site services
    // below.
    if (node == Node::kExit) continue;
    // The relay and the public path share one address and differ by port: 21820 here against
    // 51830.
    if (Status relay = StartShim(node, RelayAddress(node) + ":21820", 51841, key_hex); !relay) return relay;
    if (Status plain = StartShim(node, RelayAddress(node) + ":51820", 51843, key_hex); !plain) return plain;
    // Both sites hold the same echo address, so the name in the answer shows which of them the
    // client's tunnel led to. The address must exist before the echo below can bind it.
    if (auto shared = Must(node, {"ip", "addr", "add", std::string(kSharedEcho) + "/32", "dev", "lo"}); !shared) {
      return Fail(shared.error());
    }
    if (Status gateway = Spawn(node, {"/usr/bin/python3", test_paths::SourceDir() + "/tests/e2e/harness/site_gateway.py",
                                      server, "51821"});
        !gateway) {
      return gateway;
    }
    if (Status echo = Spawn(node, {"/usr/bin/python3", "-c", kNamedEcho, kSharedEcho,
                                   std::to_string(kSharedEchoPort), SiteName(node)});
        !echo) {
      return echo;
    }
  }
  if (Status lan = StartShim(Node::kSiteA, LanEndpoint(), 51842, key_hex); !lan) return lan;
  // Only site A has a LAN name. The public and relay names of a site resolve to the same address,
  // since the port alone tells those paths apart.
  std::map<std::string, std::string> names = {{HostName(Node::kSiteA, SitePath::kLan), "198.18.20.3"}};
  for (Node site : {Node::kSiteA, Node::kSiteB}) {
    names[HostName(site, SitePath::kPublic)] = RelayAddress(site);
    names[HostName(site, SitePath::kRelay)] = RelayAddress(site);
  }
  const std::string server = NameServerAddress();
  auto started = StartNameServer(Node::kRouter, server.substr(0, server.find(':')), names);
  if (!started) return Fail(started.error());
  names_ = std::move(*started);
  return {};
}

// The caller owns the returned server; the world itself keeps just the one that SetUp starts on
// the router.
Result<std::unique_ptr<NameServer>> PathWorld::StartNameServer(Node node, const std::string& address,
                                                                const std::map<std::string, std::string>& names) const {
  return NameServer::Start(HolderPid(node), address, names);
}

json PathWorld::SiteRecord(Node site, const SiteRecordOptions& options) const {
  json subnets = json::array();
  if (options.shared_subnet) subnets.push_back(kSharedSubnet);
  // The allowed addresses are the site's server as a /32 plus whatever remote subnets were chosen,
  // so the two lists can't drift apart.
  json allowed = json::array({ServerIP(site) + "/32"});
  for (const auto& subnet : subnets) allowed.push_back(subnet);
  json record = {{"siteId", SiteId(site)},
                 {"name", SiteName(site)},
                 {"endpoint", options.named      ? NamedEndpoint(site, SitePath::kPublic)
                              : options.portless ? RelayAddress(site)
                                                 : PublicEndpoint(site)},
                 {"relayEndpoint", options.named ? NamedEndpoint(site, SitePath::kRelay) : RelayAddress(site)},
                 {"publicKey", keys_.at(site).public_key},
                 {"serverIP", ServerIP(site)},
                 {"serverPort", 51820},
                 {"remoteSubnets", subnets},
                 {"allowedIps", allowed}};
  // Asking for a LAN endpoint has no effect for site B, which has no LAN link.
  if (options.lan && site == Node::kSiteA) {
    record["localEndpoints"] = {options.named ? NamedEndpoint(site, SitePath::kLan) : LanEndpoint()};
  }
  return record;
}

// The endpoint is a bare address here, with the shim's port given separately as relayPort.
json PathWorld::ExitNodeConnect() const {
  return {{"type", "client/wg/exitnode/connect"},
          {"data",
           {{"connect", true},
            {"endpoint", RelayAddress(Node::kExit)},
            {"relayPort", 51830},
            {"publicKey", keys_.at(Node::kExit).public_key},
            {"serverIP", kExitServerIP},
            {"tunnelIP", kExitTunnelIP}}}};
}

// Adds the client as a peer on both sites and the exit node, at first reached through the public
// shim's peer port, 51840. The key is remembered for PingClientOver, which must not be called
// before this.
Status PathWorld::AllowClient(const std::string& public_key) {
  client_key_ = public_key;
  for (Node node : {Node::kSiteA, Node::kSiteB, Node::kExit}) {
    const std::string client = node == Node::kExit ? kExitTunnelIP : kTunnelAddress;
    if (auto done = Must(node, {"wg", "set", "wg0", "peer", public_key, "allowed-ips", client + "/32", "endpoint",
                                "127.0.0.1:51840"});
        !done) {
      return Fail(done.error());
    }
  }
  return {};
}

// Appends a drop rule to the router's forward chain and returns the handle that Restore needs.
// Counters are inserted at the head instead, so a datagram that is dropped here has already been
// counted.
Result<int> PathWorld::Drop(const std::string& match) {
  auto added = Must(Node::kRouter, {"nft", "--echo", "--handle", "add rule inet cut forward " + match + " drop"});
  if (!added) return Fail(added.error());
  const size_t at = added->find("# handle ");
  if (at == std::string::npos) return Failf("nft named no handle: {}", *added);
  // The 9 is the length of "# handle ", so an echoed rule ending in "# handle 7" gives 7.
  return std::atoi(added->c_str() + at + 9);
}

// Counters from Count live in the same chain, so passing one of their handles would delete the
// counter.
Status PathWorld::Restore(int handle) {
  if (auto done = Must(Node::kRouter, {"nft", "delete", "rule", "inet", "cut", "forward", "handle", std::to_string(handle)});
      !done) {
    return Fail(done.error());
  }
  return {};
}

// Uses insert rather than add, which puts the counter ahead of any cut already in the chain.
Result<int> PathWorld::AddCounter(Node node, const std::string& chain, const std::string& match) {
  auto added = Must(node, {"nft", "--echo", "--handle", "insert rule " + chain + " " + match + " counter"});
  if (!added) return Fail(added.error());
  const size_t at = added->find("# handle ");
  if (at == std::string::npos) return Failf("nft named no handle: {}", *added);
  return std::atoi(added->c_str() + at + 9);
}

// The chain is given as one string such as "inet cut forward" and split into separate arguments
// for nft.
Result<uint64_t> PathWorld::ReadCounter(Node node, const std::string& chain, int handle) const {
  std::vector<std::string> args = {"nft", "--handle", "list", "chain"};
  std::istringstream words(chain);
  for (std::string word; words >> word;) args.push_back(word);
  auto listed = Must(node, args);
  if (!listed) return Fail(listed.error());
  std::istringstream lines(*listed);
  const std::string tag = fmt::format("# handle {}", handle);
  for (std::string line; std::getline(lines, line);) {
    // The tag includes the space before the number, so looking for handle 7 doesn't match a line
    // ending in "# handle 17".
    if (!line.ends_with(tag)) continue;
    const size_t at = line.find("counter packets ");
    if (at == std::string::npos) break;
    // The 16 is the length of "counter packets ": from "counter packets 12 bytes 960" this reads
    // 12. The figure is packets, not bytes.
    return std::strtoull(line.c_str() + at + 16, nullptr, 10);
  }
  return Failf("no counter of handle {} in: {}", handle, *listed);
}

// Sees only what the router forwards; for the LAN link, CountAtClient is the one to use.
Result<int> PathWorld::Count(const std::string& match) { return AddCounter(Node::kRouter, "inet cut forward", match); }

Result<uint64_t> PathWorld::Counted(int handle) const { return ReadCounter(Node::kRouter, "inet cut forward", handle); }

Result<int> PathWorld::CountAtClient(const std::string& match, bool sent) {
  // Adding a table or chain that already exists is no error in nft, so this can run before every
  // counter without disturbing earlier ones.
  if (auto made = Must(Node::kClient, {"nft", "add table inet count; "
                                              "add chain inet count in { type filter hook input priority 0; }; "
                                              "add chain inet count out { type filter hook output priority 0; }"});
      !made) {
    return Fail(made.error());
  }
  return AddCounter(Node::kClient, sent ? "inet count out" : "inet count in", match);
}

// The sent flag must be the one given to CountAtClient, because the handle is looked up in that
// direction's chain alone.
Result<uint64_t> PathWorld::CountedAtClient(int handle, bool sent) const {
  return ReadCounter(Node::kClient, sent ? "inet count out" : "inet count in", handle);
}

// Gives site A a second public address with its own shim; the old address and shim stay up. The
// client_port is the port at which the router's side of the link reaches the client.
Status PathWorld::MovePublicAddress(uint16_t client_port) {
  const std::string moved = MovedEndpoint().substr(0, MovedEndpoint().find(':'));
  if (auto added = Must(Node::kSiteA, {"ip", "addr", "add", moved + "/24", "dev", "wan0"}); !added) {
    return Fail(added.error());
  }
  if (auto inbound = Must(Node::kRouter, {"nft", fmt::format("add chain ip nat pre {{ type nat hook prerouting priority -100; }}; "
                                                             "add rule ip nat pre iifname != \"rc\" udp dport {} dnat to 198.18.10.2",
                                                             client_port)});
      !inbound) {
    return Fail(inbound.error());
  }
  // Unlike the shims from StartShim, this one is told the client's address, so the site can send
  // first from the new address.
  auto shim = testing::ObfsShim::Start({.listen = MovedEndpoint(),
                                        .forward = "127.0.0.1:51819",
                                        .peer_bind = "127.0.0.1:51844",
                                        .client = fmt::format("198.18.11.1:{}", client_port),
                                        .key_hex = key_hex_,
                                        .run_under = Enter(Node::kSiteA)});
  if (!shim) return Fail(shim.error());
  shims_.push_back(std::move(*shim));
  return {};
}

// Makes a site send to the client over a chosen path by pointing the peer at that path's shim and
// pinging through the tunnel. Ports 51842 and 51844 have a shim only on site A, the latter only
// after MovePublicAddress.
Status PathWorld::PingClientOver(Node site, SitePath path) {
  const int port = path == SitePath::kPublic ? 51840 : path == SitePath::kRelay ? 51841 : path == SitePath::kLan ? 51842 : 51844;
  // In one shell, so that the ping leaves before a packet of the client
  // (the path checks send every few hundred milliseconds) points
  // wireguard-go back. Only the datagram matters, not the answer.
  auto pinged = Run(site, {"sh", "-c", fmt::format("wg set wg0 peer {} endpoint 127.0.0.1:{} && {{ ping -c 1 -W 1 {} >/dev/null; true; }}",
                                                  client_key_, port, kTunnelAddress)});
  // The trailing true hides an unanswered ping, so losing the answer doesn't count as a failure.
  if (!pinged.status) return Failf("failed to point the site at its path: {}", pinged.out);
  return {};
}

// Taking a link down also removes the routes through it on that node. Linux restores the subnet
// route when the link comes up again, but not an added one such as the client's default route over
// wan0.
Status PathWorld::SetLink(Node node, const std::string& link, bool up) {
  if (auto done = Must(node, {"ip", "link", "set", link, up ? "up" : "down"}); !done) return Fail(done.error());
  return {};
}

// Gathers diagnostics for a failed test and never fails itself: a counter that can't be read shows
// its error text in place of a number.
std::string PathWorld::ExitNodeReport() const {
  const auto counted = [&](int handle) {
    auto count = Counted(handle);
    return count ? std::to_string(*count) : count.error().What();
  };
  // Counted at the head of the forward chain, so a cut's drops are in the first figure.
  std::string report = fmt::format("datagrams at the router to the exit node: {}, from it: {}\n",
                                   counted(exit_sent_), counted(exit_answered_));
  // If the clock was put forward by one hour since SetUp, this is about 3600000; a negative figure
  // means it was put back.
  const auto set = std::chrono::duration_cast<std::chrono::milliseconds>(WallOffset() - wall_offset_);
  report += fmt::format("wall clock set by {} ms since set-up\n", set.count());
  report += "exit node's wg show:\n" + Run(Node::kExit, {"wg", "show", "wg0"}).out;
  std::ifstream log(exit_log_);
  report += "exit node's wireguard-go log:\n" + std::string(std::istreambuf_iterator<char>(log), {});
  return report;
}

// Returns the name of the site that answered on the shared address, or an empty string if no
// answer came in time. A timeout of 1500 ms reaches the script as "1.500" seconds.
std::string PathWorld::SharedSubnetOwner(std::chrono::milliseconds timeout) const {
  auto answer = Run(Node::kClient, {"/usr/bin/python3", "-c", kEchoClient, kSharedEcho, std::to_string(kSharedEchoPort),
                                    fmt::format("{:.3f}", timeout.count() / 1000.0)});
  std::string out = answer.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace korvel::e2e::paths
