// Our device against Debian's wireguard-go and wireguard-tools, in two network
// namespaces joined by a veth pair (198.18.0.1 ours, 198.18.0.2 theirs). Each
// namespace has its own mount namespace with a tmpfs on /run, so both UAPI
// sockets live in a private /run/wireguard and `wg` finds them as usual. The
// namespaces die with their holder processes, which the fixture always kills.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/proc/proc.h"
#include "lib/task/context.h"
#include "tests/fixtures/netns/interop_namespaces.h"
#include "tests/fixtures/paths/paths.h"
#include "tests/fixtures/paths/temp_dir.h"

namespace korvel::wireguard {
namespace {

using korvel::testing::InteropNamespaces;
constexpr auto kOurs = InteropNamespaces::kOurs;
constexpr auto kTheirs = InteropNamespaces::kTheirs;

const std::string kNode = korvel::test_paths::BinaryDir() + "/lib/wireguard/wireguard_testnode";

std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Run with our TUN offloads on (the parameter) and forced off.
class InteropTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (auto why = InteropNamespaces::Unavailable({"wg", "wireguard-go", "ping"})) GTEST_SKIP() << *why;
    ASSERT_TRUE(ns_.SetUp());

    auto ours = korvel::testing::GenerateWireGuardKeys();
    auto theirs = korvel::testing::GenerateWireGuardKeys();
    ASSERT_TRUE(ours && theirs);
    our_key_ = KeyFile("ours", ours->private_key);
    their_key_ = KeyFile("theirs", theirs->private_key);
    our_public_ = ours->public_key;
    their_public_ = theirs->public_key;

    ASSERT_TRUE(ns_.Start(kTheirs, {"wireguard-go", "-f", "wgb"}, {"WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1"}));
    ASSERT_TRUE(ns_.WaitForUapiSocket(kTheirs, "wgb"));
    Must(kTheirs, {"wg", "set", "wgb", "private-key", their_key_, "listen-port", "51820", "peer", our_public_,
                   "allowed-ips", "10.99.0.1/32", "endpoint", "198.18.0.1:51820"});
    Must(kTheirs, {"ip", "addr", "add", "10.99.0.2/24", "dev", "wgb"});
    Must(kTheirs, {"ip", "link", "set", "wgb", "up"});
  }

  // Our device in our namespace, configured through its UAPI socket by `wg`.
  void StartNode(std::vector<std::string> extra_args = {}) {
    std::vector<std::string> args = {kNode, "--name", "wga", "--offloads", GetParam() ? "auto" : "off"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    ASSERT_TRUE(ns_.Start(kOurs, args));
    ASSERT_TRUE(ns_.WaitForUapiSocket(kOurs, "wga"));
    Must(kOurs, {"wg", "set", "wga", "private-key", our_key_, "listen-port", "51820", "peer", their_public_,
                 "allowed-ips", "10.99.0.2/32", "endpoint", "198.18.0.2:51820"});
    Must(kOurs, {"ip", "addr", "add", "10.99.0.1/24", "dev", "wga"});
    Must(kOurs, {"ip", "link", "set", "wga", "up"});
  }

  std::string Must(InteropNamespaces::Side side, std::vector<std::string> args) {
    auto out = ns_.Must(side, std::move(args));
    EXPECT_TRUE(out) << out.error().What();
    return out ? *out : std::string();
  }

  // `wg set` reads private keys from files only.
  std::string KeyFile(const std::string& name, const std::string& private_key) {
    return folder_.Write(name + ".key", private_key + "\n", test_paths::kOwnerOnly);
  }

  bool Ping(InteropNamespaces::Side from, const std::string& address, int count = 3) {
    return ns_.Ping(from, address, count);
  }
  int64_t LatestHandshake(InteropNamespaces::Side side, const std::string& interface) {
    return ns_.LatestHandshake(side, interface);
  }

  test_paths::TempDir folder_{"korvel-wg-interop-"};
  InteropNamespaces ns_;
  std::string our_key_, their_key_, our_public_, their_public_;
};

TEST_P(InteropTest, OurDeviceInitiatesAndWgShowReadsIt) {
  StartNode();
  ASSERT_TRUE(Ping(kOurs, "10.99.0.2"));
  const std::string shown = Must(kOurs, {"wg", "show", "wga"});
  EXPECT_NE(shown.find("peer: " + their_public_), std::string::npos) << shown;
  EXPECT_NE(shown.find("endpoint: 198.18.0.2:51820"), std::string::npos) << shown;
  EXPECT_NE(shown.find("allowed ips: 10.99.0.2/32"), std::string::npos) << shown;
  EXPECT_NE(shown.find("latest handshake:"), std::string::npos) << shown;
  EXPECT_NE(shown.find("listening port: 51820"), std::string::npos) << shown;
  EXPECT_EQ(Trim(Must(kOurs, {"wg", "show", "wga", "public-key"})), our_public_);
  EXPECT_GT(LatestHandshake(kTheirs, "wgb"), 0);
  EXPECT_EQ(Trim(Must(kOurs, {"stat", "-c", "%a", "/run/wireguard/wga.sock"})), "600");
}

TEST_P(InteropTest, WireguardGoInitiates) {
  StartNode();
  ASSERT_TRUE(Ping(kTheirs, "10.99.0.1"));
  EXPECT_GT(LatestHandshake(kOurs, "wga"), 0);
  EXPECT_TRUE(Ping(kOurs, "10.99.0.2"));
}

TEST_P(InteropTest, ForcedRekeyKeepsTrafficFlowing) {
  StartNode({"--rekey-after-time-ms", "1200"});
  ASSERT_TRUE(Ping(kOurs, "10.99.0.2", 1));
  const int64_t first = LatestHandshake(kOurs, "wga");
  ASSERT_GT(first, 0);
  // Initiations are at most one per rekey timeout (5 s), so the session made
  // first is replaced 5 s after it was made.
  EXPECT_TRUE(Ping(kOurs, "10.99.0.2", 32));
  EXPECT_GE(LatestHandshake(kOurs, "wga"), first + 4);
  EXPECT_GE(LatestHandshake(kTheirs, "wgb"), first + 4);
}

TEST_P(InteropTest, PersistentKeepaliveSeenOnTheWire) {
  StartNode();
  ASSERT_TRUE(Ping(kOurs, "10.99.0.2", 1));
  Must(kOurs, {"wg", "set", "wga", "peer", their_public_, "persistent-keepalive", "1"});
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
  const int keepalives = std::atoi(Must(kTheirs, {"/usr/bin/python3", "-c", sniffer}).c_str());
  EXPECT_GE(keepalives, 2);
  EXPECT_LE(keepalives, 5);
}

TEST_P(InteropTest, RoamsToANewSourcePort) {
  StartNode();
  ASSERT_TRUE(Ping(kOurs, "10.99.0.2"));
  Must(kOurs, {"wg", "set", "wga", "listen-port", "51821"});
  EXPECT_TRUE(Ping(kOurs, "10.99.0.2"));
  EXPECT_NE(Must(kTheirs, {"wg", "show", "wgb", "endpoints"}).find("198.18.0.1:51821"), std::string::npos);
  // And the other way: theirs moves, we follow.
  Must(kTheirs, {"wg", "set", "wgb", "listen-port", "51822"});
  EXPECT_TRUE(Ping(kTheirs, "10.99.0.1"));
  EXPECT_NE(Must(kOurs, {"wg", "show", "wga", "endpoints"}).find("198.18.0.2:51822"), std::string::npos);
}

// Bulk TCP both ways and a UDP burst: our side sends TCP in segmentation
// offload frames split into packets, and joins what it receives into frames.
// The bytes come back intact, in order.
TEST_P(InteropTest, BulkTransferArrivesIntact) {
  StartNode();
  ASSERT_TRUE(Ping(kOurs, "10.99.0.2", 1));
  const std::string echo = R"(
import socket, threading
t = socket.socket(); t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
t.bind(("10.99.0.2", 5201)); t.listen(1)
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("10.99.0.2", 5202))
def udp():
    while True:
        data, peer = u.recvfrom(65535)
        u.sendto(data, peer)
threading.Thread(target=udp, daemon=True).start()
c, _ = t.accept()
while True:
    data = c.recv(1 << 20)
    if not data:
        break
    c.sendall(data)
c.close()
threading.Event().wait()  # the UDP echo goes on until the test ends
)";
  ASSERT_TRUE(ns_.Start(kTheirs, {"/usr/bin/python3", "-c", echo}));
  const std::string client = R"(
import hashlib, os, socket, threading, time
for _ in range(200):
    try:
        s = socket.create_connection(("10.99.0.2", 5201), timeout=10); break
    except OSError:
        time.sleep(0.05)
data = os.urandom(16 << 20)
back = bytearray()
def read():
    while True:
        chunk = s.recv(1 << 20)
        if not chunk:
            return
        back.extend(chunk)
r = threading.Thread(target=read); r.start()
for at in range(0, len(data), 1 << 16):  # the time-out bounds each chunk, not the whole
    s.sendall(data[at:at + (1 << 16)])
s.shutdown(socket.SHUT_WR); r.join()
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.settimeout(5)
burst = [bytes([i]) * 1200 for i in range(16)] + [b"x" * 7]
for d in burst:
    u.sendto(d, ("10.99.0.2", 5202))
echoed = sorted(u.recvfrom(65535)[0] for _ in burst)
print(len(back) == len(data) and hashlib.sha256(back).digest() == hashlib.sha256(data).digest(), echoed == sorted(burst))
)";
  // Each step of the client gives up once nothing moved for 10 s, so a slow
  // build only takes longer; the limit here only stops a hung interpreter.
  proc::RunOptions options;
  options.timeout = std::chrono::minutes(4);
  const auto run = proc::Run(task::Context::Background(), ns_.InNamespace(kOurs, {"/usr/bin/python3", "-c", client}),
                             options);
  ASSERT_TRUE(run.status) << run.status.error().What() << ": " << run.err;
  EXPECT_EQ(Trim(run.out), "True True");
}

INSTANTIATE_TEST_SUITE_P(Offloads, InteropTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "On" : "Off"; });

}  // namespace
}  // namespace korvel::wireguard
