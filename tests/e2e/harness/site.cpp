/*
 * Plays one site on the local machine: a network namespace kept open by a sleeping process and
 * linked to the client by a veth pair. The client's packets reach the shim at the public endpoint,
 * which hands them over loopback to wireguard-go; decrypted traffic then meets the server address,
 * the subnet behind the site, a small gateway and, after StartSshd, an SSH server. Commands enter
 * the namespace through the holder's PID, so the holder starts first and ends last. No client is
 * accepted until AllowClient has added its key.
 */
#include "tests/e2e/harness/site.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "tests/e2e/harness/sandbox.h"
#include "tests/fixtures/paths/paths.h"

namespace korvel::e2e {

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Gives an empty string when the link cannot be read, for instance because the process is gone.
std::string Link(const std::string& path) {
  std::error_code error;
  return std::filesystem::read_symlink(path, error).string();
}

// A child that was never started is skipped, which lets the destructor run on a site whose setup
// stopped halfway. The wait after SIGKILL reaps the process.
void Kill(proc::Child& child) {
  if (!child.Started()) return;
  (void)child.Signal(SIGKILL);
  (void)child.Wait(5000ms);
}

}  // namespace

std::string Site::endpoint() const { return fmt::format("198.18.{}.2:51830", index_); }
std::string Site::server_ip() const { return fmt::format("198.18.100.{}", 10 + index_); }
std::string Site::subnet() const { return fmt::format("198.19.{}.0/24", index_); }
std::string Site::lan_address() const { return fmt::format("198.19.{}.1", index_); }

json Site::Config() const {
  // The outer braces of aliases make an array and the inner ones its single object. allowedIps
  // lists the server address next to the subnet, so that both are reached through the tunnel.
  return {{"siteId", site_id()},
          {"name", name()},
          {"endpoint", endpoint()},
          {"publicKey", public_key()},
          {"serverIP", server_ip()},
          {"serverPort", 51820},
          {"remoteSubnets", {subnet()}},
          {"allowedIps", {server_ip() + "/32", subnet()}},
          {"aliases", {{{"alias", alias()}, {"aliasAddress", lan_address()}}}}};
}

Result<std::unique_ptr<Site>> Site::Start(int index, const std::string& key_hex, const std::string& scratch) {
  std::unique_ptr<Site> site(new Site(index));
  // On failure the unique_ptr destroys the half-built site, and its destructor ends whatever had
  // been started by then.
  if (auto up = site->SetUp(key_hex, scratch); !up) return Fail(Wrapf(up.error(), "failed to set up site {}", index));
  return site;
}

Status Site::SetUp(const std::string& key_hex, const std::string& scratch) {
  // Without --fork, unshare replaces itself with sleep, so the PID of this child is the one that
  // sits in the new namespace.
  auto holder = proc::Spawn(proc::Command{"unshare", {"--net", "--", "sleep", "infinity"}});
  if (!holder) return Fail(holder.error());
  holder_ = std::move(*holder);
  // The holder is ready once it sits in a network namespace other than ours.
  const std::string ours = Link("/proc/self/ns/net");
  const std::string theirs = fmt::format("/proc/{}/ns/net", holder_.pid());
  // Polls for about 5 s at most (500 times 10 ms). Until unshare has done its work the child still
  // shows our own namespace.
  for (int i = 0; i < 500 && (Link(theirs).empty() || Link(theirs) == ours); ++i) std::this_thread::sleep_for(10ms);
  if (Link(theirs) == ours) return Failf("the site's namespace did not come up");

  auto keys = testing::GenerateWireGuardKeys();
  if (!keys) return Fail(keys.error());
  keys_ = *keys;
  const std::string key_file = fmt::format("{}/site{}.key", scratch, index_);
  if (auto written = WriteFile(key_file, keys_.private_key + "\n", 0600); !written) return written;

  const std::string veth = fmt::format("vs{}", index_);
  const std::string pid = std::to_string(holder_.pid());
  const std::vector<std::vector<std::string>> client_side = {
      {"ip", "link", "add", veth, "type", "veth", "peer", "name", "eth0", "netns", pid},
      {"ip", "addr", "add", fmt::format("198.18.{}.1/24", index_), "dev", veth},
      // A link-local address would arrive a moment after the link is up, and
      // change the client's state under a test that compares it.
      {"sysctl", "-qw", fmt::format("net.ipv6.conf.{}.disable_ipv6=1", veth)},
      {"ip", "link", "set", veth, "up"}};
  for (const auto& args : client_side) {
    auto done = proc::Run(task::Context::Background(), proc::Command{args[0], {args.begin() + 1, args.end()}},
                          {.combine_output = true});
    if (!done.status) return Fail(Wrapf(done.status.error(), "{}: {}", fmt::join(args, " "), done.out));
  }
  // Loopback starts out down in a new network namespace, and the shim and wireguard-go talk to
  // each other over it.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"ip", "link", "set", "lo", "up"},
           {"ip", "addr", "add", fmt::format("198.18.{}.2/24", index_), "dev", "eth0"},
           {"ip", "link", "set", "eth0", "up"},
           // The subnet behind the site: its addresses are the site's own.
           {"ip", "addr", "add", lan_address() + "/24", "dev", "lo"}}) {
    if (auto done = Must(args); !done) return Fail(done.error());
  }

  // Its banner about the kernel module is noise in the test's output.
  if (auto wg = Spawn({"wireguard-go", "-f", interface()},
                      {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1"},
                      /*quiet=*/true);
      !wg) {
    return wg;
  }
  const std::string socket = "/run/wireguard/" + interface() + ".sock";
  // Only the network namespace differs, so the socket that wireguard-go creates appears in this
  // process's own /run. wg can configure the interface once it is there.
  for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(10ms);
  // The order counts: a route can be added only when the interface is up. It is added by hand
  // because wg set installs none, and without it replies to the client would not enter the tunnel.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"wg", "set", interface(), "private-key", key_file, "listen-port", "51820"},
           {"ip", "addr", "add", server_ip() + "/32", "dev", interface()},
           {"ip", "link", "set", interface(), "up"},
           {"ip", "route", "add", std::string(kClientTunnelAddress) + "/32", "dev", interface()}}) {
    if (auto done = Must(args); !done) return Fail(done.error());
  }

  // The gateway's tunnel echo, at the server port plus one.
  if (auto gateway = Spawn({"/usr/bin/python3", test_paths::SourceDir() + "/tests/e2e/harness/site_gateway.py",
                            server_ip(), "51821"});
      !gateway) {
    return gateway;
  }

  // Packets that arrive at the endpoint go on to port 51820, where wireguard-go was told to
  // listen. Port 51840 is the shim's side of the way back: AllowClient names it as the peer's
  // endpoint. The shim runs through Enter because these addresses exist only in the site's
  // namespace.
  auto shim = testing::ObfsShim::Start({.listen = endpoint(),
                                        .forward = "127.0.0.1:51820",
                                        .peer_bind = "127.0.0.1:51840",
                                        .key_hex = key_hex,
                                        .run_under = Enter()});
  if (!shim) return Fail(shim.error());
  shim_ = std::move(*shim);
  return {};
}

Site::~Site() {
  // The processes inside go before the holder, the later ones first, since the namespace lasts as
  // long as a process is in it.
  sshd_.reset();
  shim_.reset();
  for (auto it = started_.rbegin(); it != started_.rend(); ++it) Kill(*it);
  // The veth pair goes with the namespace.
  Kill(holder_);
}

Status Site::StartSshd(const std::string& folder) {
  std::filesystem::create_directories(folder);
  // Port 22 cannot clash with an SSH server of the machine or of another site, as each network
  // namespace has its own ports.
  auto sshd = tests::sshd::Sshd::Start({.port = 22, .listen_address = lan_address(), .run_under = Enter(),
                                        .scratch = folder});
  if (!sshd) return Fail(Wrapf(sshd.error(), "failed to start sshd in {}", name()));
  sshd_ = std::move(*sshd);
  return {};
}

Status Site::AllowClient(const std::string& client_public_key) {
  // WireGuard drops packets from keys it does not know. allowed-ips works both ways: it picks this
  // peer for packets to the client's tunnel address, and accepts from it only packets with that
  // source.
  auto done = Must({"wg", "set", interface(), "peer", client_public_key, "allowed-ips",
                    std::string(kClientTunnelAddress) + "/32", "endpoint", "127.0.0.1:51840"});
  if (!done) return Fail(done.error());
  return {};
}

int64_t Site::LatestHandshake() const {
  const std::string out = Run({"wg", "show", interface(), "latest-handshakes"}).out;
  // wg prints one line per peer, the key, a tab and the time in Unix seconds, so "KEY\t1700000000"
  // gives 1700000000. Only the first peer is read. The result is 0 before any handshake, without a
  // peer, and when the command fails.
  const size_t tab = out.find('\t');
  return tab == std::string::npos ? 0 : std::atoll(out.c_str() + tab + 1);
}

// -n joins the network namespace alone: files, mounts and PIDs stay shared, which is why paths
// such as the key file work inside.
std::vector<std::string> Site::Enter() const { return {"nsenter", "-t", std::to_string(holder_.pid()), "-n", "--"}; }

proc::RunResult Site::Run(std::vector<std::string> args) const {
  std::vector<std::string> words = Enter();
  words.insert(words.end(), args.begin(), args.end());
  return proc::Run(task::Context::Background(), proc::Command{words[0], {words.begin() + 1, words.end()}},
                   {.combine_output = true, .timeout = 20s});
}

Result<std::string> Site::Must(std::vector<std::string> args) const {
  // Run gets a copy of args, so the words are still there for the message, which names the
  // command, the site and what was printed.
  auto result = Run(args);
  if (!result.status) return Fail(Wrapf(result.status.error(), "{} in {}: {}", fmt::join(args, " "), name(), result.out));
  return result.out;
}

Status Site::Spawn(std::vector<std::string> args, std::vector<std::string> env, bool quiet) {
  std::vector<std::string> words = Enter();
  words.insert(words.end(), args.begin(), args.end());
  if (env.empty()) env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  // nsenter replaces itself with the command when it joins only a network namespace, so the PID
  // kept in started_ is that of the command, and the destructor's SIGKILL hits it directly.
  auto child = proc::Spawn(proc::Command{.program = words[0],
                                         .args = {words.begin() + 1, words.end()},
                                         .env = std::move(env)},
                           {.err = quiet ? -1 : STDERR_FILENO});
  if (!child) return Fail(child.error());
  started_.push_back(std::move(*child));
  return {};
}

}  // namespace korvel::e2e
