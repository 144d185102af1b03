// Our device against Debian's wireguard-go and wireguard-tools, in two network
// namespaces joined by a veth pair (198.18.0.1 ours, 198.18.0.2 theirs). Each
// namespace has its own mount namespace with a tmpfs on /run, so both UAPI
// sockets live in a private /run/wireguard and `wg` finds them as usual. The
// namespaces die with their holder processes, which the fixture always kills.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/proc/proc.h"
#include "lib/task/context.h"

namespace korvel::wireguard {
namespace {

using std::chrono::milliseconds;

const char* const kNode = KORVEL_BINARY_DIR "/lib/wireguard/wireguard_testnode";

std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

class InteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and TUN devices";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/net/tun";
    for (const char* program : {"unshare", "nsenter", "ip", "wg", "wireguard-go", "ping"}) {
      if (!proc::LookPath(program, proc::kTrustedSearchPath)) GTEST_SKIP() << "needs " << program;
    }
    char folder[] = "/tmp/korvel-wg-interop-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    folder_ = folder;
    ours_ = Holder();
    theirs_ = Holder();
    ASSERT_TRUE(ours_.Started() && theirs_.Started());
    for (const auto* holder : {&ours_, &theirs_}) {
      // The holder is ready once its private /run/wireguard exists.
      bool ready = false;
      for (int i = 0; i < 100 && !ready; ++i) {
        ready = Run(*holder, {"test", "-d", "/run/wireguard"}).status.has_value();
        if (!ready) std::this_thread::sleep_for(milliseconds(20));
      }
      ASSERT_TRUE(ready) << "namespace holder did not come up";
    }
    Must(ours_, {"ip", "link", "add", "veth-a", "type", "veth", "peer", "name", "veth-b", "netns",
                 std::to_string(theirs_.pid())});
    Must(ours_, {"ip", "addr", "add", "198.18.0.1/24", "dev", "veth-a"});
    Must(ours_, {"ip", "link", "set", "veth-a", "up"});
    Must(theirs_, {"ip", "addr", "add", "198.18.0.2/24", "dev", "veth-b"});
    Must(theirs_, {"ip", "link", "set", "veth-b", "up"});

    our_key_ = KeyFile("ours");
    their_key_ = KeyFile("theirs");
    our_public_ = PublicOf(our_key_);
    their_public_ = PublicOf(their_key_);

    auto go = proc::Spawn(
        InNamespace(theirs_, {"wireguard-go", "-f", "wgb"}, {"WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1"}));
    ASSERT_TRUE(go) << go.error().What();
    wireguard_go_ = std::move(*go);
    ASSERT_TRUE(WaitForSocket(theirs_, "wgb"));
    Must(theirs_, {"wg", "set", "wgb", "private-key", their_key_, "listen-port", "51820", "peer", our_public_,
                   "allowed-ips", "10.99.0.1/32", "endpoint", "198.18.0.1:51820"});
    Must(theirs_, {"ip", "addr", "add", "10.99.0.2/24", "dev", "wgb"});
    Must(theirs_, {"ip", "link", "set", "wgb", "up"});
  }

  void TearDown() override {
    for (proc::Child* child : {&node_, &wireguard_go_, &ours_, &theirs_}) {
      if (!child->Started()) continue;
      (void)child->Signal(SIGKILL);
      (void)child->Wait(milliseconds(5000));
    }
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }

  // Our device in our namespace, configured through its UAPI socket by `wg`.
  void StartNode(std::vector<std::string> extra_args = {}) {
    std::vector<std::string> args = {kNode, "--name", "wga"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    auto node = proc::Spawn(InNamespace(ours_, args));
    ASSERT_TRUE(node) << node.error().What();
    node_ = std::move(*node);
    ASSERT_TRUE(WaitForSocket(ours_, "wga"));
    Must(ours_, {"wg", "set", "wga", "private-key", our_key_, "listen-port", "51820", "peer", their_public_,
                 "allowed-ips", "10.99.0.2/32", "endpoint", "198.18.0.2:51820"});
    Must(ours_, {"ip", "addr", "add", "10.99.0.1/24", "dev", "wga"});
    Must(ours_, {"ip", "link", "set", "wga", "up"});
  }

  static proc::Child Holder() {
    auto child = proc::Spawn(proc::Command{
        "unshare",
        {"--net", "--mount", "--propagation", "private", "--", "sh", "-c",
         "mount -t tmpfs tmpfs /run && mkdir -m 0700 /run/wireguard && ip link set lo up && exec sleep 600"}});
    return child ? std::move(*child) : proc::Child();
  }

  static proc::Command InNamespace(const proc::Child& holder, std::vector<std::string> args,
                                   std::vector<std::string> env = {}) {
    std::vector<std::string> nsenter = {"-t", std::to_string(holder.pid()), "-n", "-m", "--"};
    nsenter.insert(nsenter.end(), args.begin(), args.end());
    return proc::Command{"nsenter", nsenter, std::string(proc::kTrustedSearchPath), std::move(env)};
  }

  static proc::RunResult Run(const proc::Child& holder, std::vector<std::string> args, std::string input = {}) {
    proc::RunOptions options;
    options.input = std::move(input);
    options.timeout = std::chrono::seconds(20);
    return proc::Run(task::Context::Background(), InNamespace(holder, std::move(args)), options);
  }

  std::string Must(const proc::Child& holder, std::vector<std::string> args) {
    auto result = Run(holder, args);
    EXPECT_TRUE(result.status) << args[0] << " " << (args.size() > 1 ? args[1] : "") << ": "
                               << (result.status ? "" : result.status.error().What()) << "\n"
                               << result.out << result.err;
    return result.out;
  }

  bool WaitForSocket(const proc::Child& holder, const std::string& name) {
    for (int i = 0; i < 200; ++i) {
      if (Run(holder, {"test", "-S", "/run/wireguard/" + name + ".sock"}).status) return true;
      std::this_thread::sleep_for(milliseconds(25));
    }
    return false;
  }

  std::string KeyFile(const std::string& name) {
    auto key = proc::Run(task::Context::Background(), proc::Command{"wg", {"genkey"}});
    EXPECT_TRUE(key.status);
    const std::string path = folder_ + "/" + name + ".key";
    std::ofstream(path) << key.out;
    ::chmod(path.c_str(), 0600);
    return path;
  }

  static std::string PublicOf(const std::string& key_file) {
    std::ifstream in(key_file);
    std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    proc::RunOptions options;
    options.input = key;
    return Trim(proc::Run(task::Context::Background(), proc::Command{"wg", {"pubkey"}}, options).out);
  }

  bool Ping(const proc::Child& from, const std::string& address, int count = 3) {
    auto result = Run(from, {"ping", "-c", std::to_string(count), "-i", "0.2", "-W", "2", address});
    return result.status.has_value() && result.out.find(" 0% packet loss") != std::string::npos;
  }

  int64_t LatestHandshake(const proc::Child& holder, const std::string& interface) {
    const std::string out = Run(holder, {"wg", "show", interface, "latest-handshakes"}).out;
    const size_t tab = out.find('\t');
    return tab == std::string::npos ? 0 : std::atoll(out.c_str() + tab + 1);
  }

  std::string folder_;
  proc::Child ours_, theirs_, wireguard_go_, node_;
  std::string our_key_, their_key_, our_public_, their_public_;
};

TEST_F(InteropTest, OurDeviceInitiatesAndWgShowReadsIt) {
  StartNode();
  ASSERT_TRUE(Ping(ours_, "10.99.0.2"));
  const std::string shown = Must(ours_, {"wg", "show", "wga"});
  EXPECT_NE(shown.find("peer: " + their_public_), std::string::npos) << shown;
  EXPECT_NE(shown.find("endpoint: 198.18.0.2:51820"), std::string::npos) << shown;
  EXPECT_NE(shown.find("allowed ips: 10.99.0.2/32"), std::string::npos) << shown;
  EXPECT_NE(shown.find("latest handshake:"), std::string::npos) << shown;
  EXPECT_NE(shown.find("listening port: 51820"), std::string::npos) << shown;
  EXPECT_EQ(Trim(Must(ours_, {"wg", "show", "wga", "public-key"})), our_public_);
  EXPECT_GT(LatestHandshake(theirs_, "wgb"), 0);
  EXPECT_EQ(Trim(Must(ours_, {"stat", "-c", "%a", "/run/wireguard/wga.sock"})), "600");
}

TEST_F(InteropTest, WireguardGoInitiates) {
  StartNode();
  ASSERT_TRUE(Ping(theirs_, "10.99.0.1"));
  EXPECT_GT(LatestHandshake(ours_, "wga"), 0);
  EXPECT_TRUE(Ping(ours_, "10.99.0.2"));
}

TEST_F(InteropTest, ForcedRekeyKeepsTrafficFlowing) {
  StartNode({"--rekey-after-time-ms", "1200"});
  ASSERT_TRUE(Ping(ours_, "10.99.0.2", 1));
  const int64_t first = LatestHandshake(ours_, "wga");
  ASSERT_GT(first, 0);
  // Initiations are at most one per rekey timeout (5 s), so the session made
  // first is replaced 5 s after it was made.
  EXPECT_TRUE(Ping(ours_, "10.99.0.2", 32));
  EXPECT_GE(LatestHandshake(ours_, "wga"), first + 4);
  EXPECT_GE(LatestHandshake(theirs_, "wgb"), first + 4);
}

TEST_F(InteropTest, PersistentKeepaliveSeenOnTheWire) {
  StartNode();
  ASSERT_TRUE(Ping(ours_, "10.99.0.2", 1));
  Must(ours_, {"wg", "set", "wga", "peer", their_public_, "persistent-keepalive", "1"});
  // Counts our 32-byte transport messages (type 4, empty payload) arriving on theirs' veth.
  const std::string sniffer = R"(
import socket, struct, time
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.ntohs(0x0800))
s.bind(("veth-b", 0))
s.settimeout(0.2)
end = time.time() + 3.5
n = 0
while time.time() < end:
    try:
        p = s.recv(2048)
    except socket.timeout:
        continue
    ip = p[14:]
    if len(ip) < 28 or ip[9] != 17:
        continue
    udp = ip[(ip[0] & 15) * 4:]
    if socket.inet_ntoa(ip[12:16]) == "198.18.0.1" and struct.unpack("!H", udp[2:4])[0] == 51820 \
            and struct.unpack("!H", udp[4:6])[0] == 8 + 32 and udp[8] == 4:
        n += 1
print(n)
)";
  const int keepalives = std::atoi(Must(theirs_, {"/usr/bin/python3", "-c", sniffer}).c_str());
  EXPECT_GE(keepalives, 2);
  EXPECT_LE(keepalives, 5);
}

TEST_F(InteropTest, RoamsToANewSourcePort) {
  StartNode();
  ASSERT_TRUE(Ping(ours_, "10.99.0.2"));
  Must(ours_, {"wg", "set", "wga", "listen-port", "51821"});
  EXPECT_TRUE(Ping(ours_, "10.99.0.2"));
  EXPECT_NE(Must(theirs_, {"wg", "show", "wgb", "endpoints"}).find("198.18.0.1:51821"), std::string::npos);
  // And the other way: theirs moves, we follow.
  Must(theirs_, {"wg", "set", "wgb", "listen-port", "51822"});
  EXPECT_TRUE(Ping(theirs_, "10.99.0.1"));
  EXPECT_NE(Must(ours_, {"wg", "show", "wga", "endpoints"}).find("198.18.0.2:51822"), std::string::npos);
}

}  // namespace
}  // namespace korvel::wireguard
