#include "engine/internal/holepunch/manager.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "engine/internal/holepunch/bind_test_support.h"
#include "engine/internal/holepunch/own_datagram.h"
#include "engine/internal/holepunch/punch_datagram.h"
#include "engine/internal/holepunch/punch_test_support.h"
#include "engine/internal/network/interface.h"
#include "engine/internal/network/route_lookup.h"
#include "engine/internal/network/settings.h"
#include "engine/internal/util/dns_responder_test_support.h"
#include "lib/fsutil/unique_fd.h"
#include "tests/fixtures/netns/netns.h"

namespace korvel::engine::internal::holepunch {
namespace {

using namespace std::chrono_literals;
using testing::ExitNodeKeys;
using testing::OpenPunch;
using testing::ReceivingBind;
using testing::UdpPeer;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kOwnKey = "b3duIHB1YmxpYyBrZXkgb2YgdGhlIGVuZ2luZSAhISE=";

std::string Text(const testing::Datagram& datagram) { return std::string(datagram.data.begin(), datagram.data.end()); }

// An exit node: a socket on loopback and its key pair.
struct FakeExitNode {
  explicit FakeExitNode(const char* address = "127.0.0.1") : socket(address) {}
  ExitNode Node(std::vector<int> sites = {}) const {
    return ExitNode{socket.endpoint().Address().ToString(), socket.port(), keys.publicKey, std::move(sites)};
  }
  UdpPeer socket;
  ExitNodeKeys keys;
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bind_.ok()); }
  std::unique_ptr<Manager> Make(ManagerIntervals intervals = {}, std::string clientType = "client") {
    auto manager = NewManager(bind_.bind(), "dev-1", std::move(clientType), kOwnKey, {}, intervals);
    manager->SetToken("tok-1");
    return manager;
  }
  ReceivingBind bind_;
};

TEST_F(ManagerTest, APunchIsSealedForTheExitNodeAlone) {
  FakeExitNode exit;
  for (const char* type : {"client", "connector"}) {
    auto manager = Make({}, type);
    ASSERT_TRUE(manager->AddExitNode(exit.Node().Endpoint, exit.socket.port(), exit.keys.publicKey, {7}));
    ASSERT_TRUE(manager->TriggerHolePunch());
    auto datagram = exit.socket.Receive();
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->from.Port(), bind_.bind()->Port()) << "not sent from the shared socket";
    auto opened = OpenPunch(Text(*datagram), exit.keys.privateKey);
    ASSERT_TRUE(opened) << Text(*datagram);
    std::vector<std::string> keys;
    for (auto& [key, value] : opened->envelope.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"ephemeralPublicKey", "nonce", "ciphertext"}));
    std::string id_key = std::string(type) == "connector" ? "connectorId" : "clientId";
    EXPECT_EQ(opened->payload, "{\"" + id_key + "\":\"dev-1\",\"token\":\"tok-1\",\"publicKey\":\"" + kOwnKey + "\"}");
    // Another exit node's key does not open it.
    EXPECT_EQ(OpenPunch(Text(*datagram), ExitNodeKeys().privateKey)->payload, "");
  }

  // Two punches of the same payload share nothing.
  auto manager = Make();
  manager->AddExitNode(exit.Node().Endpoint, exit.socket.port(), exit.keys.publicKey, {});
  ASSERT_TRUE(manager->TriggerHolePunch());
  ASSERT_TRUE(manager->TriggerHolePunch());
  auto first = OpenPunch(Text(*exit.socket.Receive()), exit.keys.privateKey);
  auto second = OpenPunch(Text(*exit.socket.Receive()), exit.keys.privateKey);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->payload, second->payload);
  EXPECT_NE(first->ephemeralPublicKey, second->ephemeralPublicKey);
  EXPECT_NE(first->nonce, second->nonce);
  EXPECT_NE(first->envelope["ciphertext"], second->envelope["ciphertext"]);
}

// Two processes that share a history (a fork) still draw different nonces:
// they come from the random source, not from a generator the process carries.
TEST(PunchDatagram, NoncesDifferAcrossForkedProcesses) {
  ExitNodeKeys keys;
  ASSERT_TRUE(EncryptPayload("warm up", keys.publicKey));
  std::vector<std::string> nonces;
  for (int child = 0; child < 2; ++child) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      Result<EncryptedPayload> sealed = EncryptPayload("same payload", keys.publicKey);
      const std::string nonce = sealed ? sealed->nonce : "";
      const bool written = ::write(fds[1], nonce.data(), nonce.size()) == static_cast<ssize_t>(nonce.size());
      ::_exit(sealed && written ? 0 : 1);
    }
    ::close(fds[1]);
    std::string nonce;
    char buffer[64];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) nonce.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    nonces.push_back(nonce);
  }
  ASSERT_FALSE(nonces[0].empty());
  EXPECT_NE(nonces[0], nonces[1]);
}

TEST_F(ManagerTest, PunchesThatCannotBeMade) {
  FakeExitNode exit;
  auto manager = Make();
  struct Case {
    const char* token;
    std::string key;
    std::string error;
  };
  std::string zeros = text::Base64Encode(std::vector<uint8_t>(32, 0));
  for (const Case& c : {
           Case{"", exit.keys.publicKey, "server public key or token is empty"},
           Case{"tok", "", "server public key or token is empty"},
           Case{"tok", "not base64!", "failed to encrypt payload: failed to parse server public key: "},
           Case{"tok", text::Base64Encode(std::vector<uint8_t>(31, 1)),
                "failed to encrypt payload: failed to parse server public key: "},
           Case{"tok", zeros, "failed to encrypt payload: failed to perform X25519 key exchange: "},
       }) {
    manager->SetToken(c.token);
    auto sent = manager->SendHolePunch(exit.socket.endpoint(), c.key);
    ASSERT_FALSE(sent) << c.key;
    EXPECT_TRUE(sent.error().What().starts_with(c.error)) << sent.error().What();
  }
  EXPECT_FALSE(exit.socket.Receive(50ms)) << "a failed punch was sent";

  manager->SetToken("tok");
  EXPECT_EQ(manager->TriggerHolePunch().error().What(), "no exit nodes configured");
  // An endpoint with a port of its own never resolves to an address.
  manager->AddExitNode(exit.socket.endpoint().ToString(), exit.socket.port(), exit.keys.publicKey, {});
  EXPECT_EQ(manager->TriggerHolePunch().error().What(), "failed to send hole punch to any exit node");
  EXPECT_FALSE(exit.socket.Receive(50ms));
}

TEST_F(ManagerTest, EndpointsByNameAndIPv6) {
  util::testing::DNSResponder dns;
  ASSERT_TRUE(dns.ok());
  dns.Set("exit.test.", LDNS_RR_TYPE_A, {.records = {"exit.test. 60 IN A 127.0.0.1"}});
  FakeExitNode byName;
  auto manager = NewManager(bind_.bind(), "dev-1", "client", kOwnKey, {dns.address()});
  manager->SetToken("tok");
  // Names resolve on the sender: its first punch, then the on-demand one with
  // the address it found.
  ASSERT_TRUE(manager->StartMultipleExitNodes({ExitNode{"exit.test", byName.socket.port(), byName.keys.publicKey, {}}}));
  EXPECT_TRUE(byName.socket.Receive());
  ASSERT_TRUE(manager->TriggerHolePunch());
  EXPECT_TRUE(byName.socket.Receive());
  manager->Stop();

  FakeExitNode v6("::1");
  if (!v6.socket.ok()) GTEST_SKIP() << "no ::1 on this host";
  manager->RemoveExitNode("exit.test");
  manager->AddExitNode("::1", v6.socket.port(), v6.keys.publicKey, {});
  ASSERT_TRUE(manager->TriggerHolePunch());
  auto datagram = v6.socket.Receive();
  ASSERT_TRUE(datagram);
  EXPECT_TRUE(OpenPunch(Text(*datagram), v6.keys.privateKey));
}

TEST_F(ManagerTest, RotationChanges) {
  auto manager = Make();
  EXPECT_TRUE(manager->AddExitNode("a", 1, "ka", {7}));
  EXPECT_TRUE(manager->AddExitNode("b", 2, "kb", {7, 9}));
  EXPECT_TRUE(manager->AddExitNode("c", 3, "kc", {}));
  EXPECT_FALSE(manager->AddExitNode("a", 5, "other", {1})) << "an endpoint already there was replaced";
  EXPECT_EQ(manager->RemoveExitNodesByPeer(7), 1);
  auto nodes = manager->GetExitNodes();
  std::sort(nodes.begin(), nodes.end(), [](auto& x, auto& y) { return x.Endpoint < y.Endpoint; });
  EXPECT_EQ(nodes, (std::vector<ExitNode>{{"b", 2, "kb", {9}}, {"c", 3, "kc", {}}}));
  EXPECT_EQ(manager->RemoveExitNodesByPeer(7), 0);
  EXPECT_TRUE(manager->RemoveExitNode("c"));
  EXPECT_FALSE(manager->RemoveExitNode("c"));

  // A start replaces the rotation; a second start is refused and changes nothing.
  FakeExitNode exit;
  ASSERT_TRUE(manager->StartMultipleExitNodes({exit.Node({1}), exit.Node({2})}));
  EXPECT_EQ(manager->GetExitNodes(), (std::vector<ExitNode>{exit.Node({2})}));
  EXPECT_EQ(manager->StartMultipleExitNodes({{"x", 1, "kx", {}}}).error().What(), "hole punch already running");
  EXPECT_EQ(manager->GetExitNodes(), (std::vector<ExitNode>{exit.Node({2})}));
  manager->Stop();

  Make()->Stop();  // never started: nothing to do
}

// Drives the sender on a clock that moves only when told.
class Schedule {
 public:
  explicit Schedule(std::vector<const UdpPeer*> nodes) : nodes_(std::move(nodes)), start_(clock.Now()) {}

  // Moves the clock to `at` after the start.
  void AdvanceTo(milliseconds at) { clock.Advance(start_ + at - clock.Now()); }
  // Until the sender waits for its next deadline (none once it stopped):
  // what it had to send is out.
  void Settle(const char* when, size_t senders = 1) {
    EXPECT_TRUE(clock.WaitForWaiters(senders, 10s)) << "the sender did not settle " << when;
  }
  // Every node gets exactly one punch, and then the sender sets its next
  // deadline. A punch is waited for where it lands: after a change the
  // sender may not have woken yet, and loopback may hand it over late.
  void ExpectPunch(const char* when, std::vector<const UdpPeer*> nodes = {}) {
    for (const UdpPeer* node : nodes.empty() ? nodes_ : nodes) {
      EXPECT_TRUE(node->Receive(10s)) << "no punch to port " << node->port() << " " << when;
    }
    ExpectQuiet(when);
  }
  void ExpectQuiet(const char* when, size_t senders = 1) {
    Settle(when, senders);
    for (const UdpPeer* node : nodes_) EXPECT_FALSE(node->Receive(0ms)) << "an extra punch " << when;
  }
  // The punch due at `at`, and none a moment before it.
  void ExpectPunchAt(milliseconds at, const char* when, std::vector<const UdpPeer*> nodes = {}) {
    AdvanceTo(at - 1ms);
    ExpectQuiet(when);
    AdvanceTo(at);
    ExpectPunch(when, std::move(nodes));
  }

  wireguard::FakeClock clock;

 private:
  std::vector<const UdpPeer*> nodes_;
  wireguard::Clock::TimePoint start_;
};

TEST_F(ManagerTest, TheScheduleDoublesAndRestartsOnEveryChange) {
  // The rotation is keyed by endpoint: one loopback address per node.
  FakeExitNode a("127.0.0.1");
  FakeExitNode b("127.0.0.2");
  FakeExitNode c("127.0.0.3");
  Schedule schedule({&a.socket, &b.socket, &c.socket});
  auto manager = NewManager(bind_.bind(), "dev-1", "client", kOwnKey, {}, {}, schedule.clock);
  manager->SetToken("tok");

  ASSERT_TRUE(manager->StartMultipleExitNodes({a.Node(), b.Node()}));
  schedule.ExpectPunch("at the start", {&a.socket, &b.socket});
  for (int at : {1, 3, 7, 15, 31, 63, 123, 183}) {
    schedule.ExpectPunchAt(std::chrono::seconds(at), std::to_string(at).c_str(), {&a.socket, &b.socket});
  }

  // A new node: all three at once, then the schedule from 1 s.
  schedule.AdvanceTo(190s);
  ASSERT_TRUE(manager->AddExitNode(c.Node().Endpoint, c.socket.port(), c.keys.publicKey, {}));
  schedule.ExpectPunch("after the node was added");
  schedule.ExpectPunchAt(191s, "1 s after the change");
  schedule.ExpectPunchAt(193s, "3 s after the change");

  // Low-power bounds: a punch at once, then every 600 s.
  manager->SetServerHolepunchInterval(600s, 600s);
  schedule.ExpectPunch("after the new bounds");
  schedule.ExpectPunchAt(793s, "600 s later");
  schedule.ExpectPunchAt(1393s, "1200 s later");

  // A removed node is left out from the refresh on.
  ASSERT_TRUE(manager->RemoveExitNode(c.Node().Endpoint));
  schedule.ExpectPunch("after the removal", {&a.socket, &b.socket});
  schedule.ExpectPunchAt(1993s, "600 s after the removal", {&a.socket, &b.socket});

  // Nothing is sent after Stop has returned.
  manager->Stop();
  schedule.AdvanceTo(5000s);
  schedule.ExpectQuiet("after the stop", 0);
  manager->Stop();
}

TEST_F(ManagerTest, AnEmptyRotationWaitsForNodes) {
  FakeExitNode exit;
  Schedule schedule({&exit.socket});
  auto manager = NewManager(bind_.bind(), "dev-1", "client", kOwnKey, {}, {}, schedule.clock);
  manager->SetToken("tok");
  ASSERT_TRUE(manager->StartMultipleExitNodes({}));
  // The sender waits, ticking on an empty rotation, before the node comes:
  // then the node's refresh is its one punch.
  schedule.Settle("with no nodes");
  schedule.AdvanceTo(10s);
  schedule.Settle("at 10 s with no nodes");
  ASSERT_TRUE(manager->AddExitNode(exit.Node().Endpoint, exit.socket.port(), exit.keys.publicKey, {}));
  schedule.ExpectPunch("after the node was added");
  schedule.ExpectPunchAt(11s, "a second later");
  manager->ResetServerHolepunchInterval();
  schedule.ExpectPunch("after the reset");
  schedule.ExpectPunchAt(12s, "a second after the reset");
}

// A node whose name did not resolve is tried again on the next tick, not
// only after the next change of the rotation.
TEST_F(ManagerTest, AnUnresolvedNodeIsResolvedAgainOnEveryTick) {
  util::testing::DNSResponder dns;
  ASSERT_TRUE(dns.ok());
  FakeExitNode exit;
  Schedule schedule({&exit.socket});
  auto manager = NewManager(bind_.bind(), "dev-1", "client", kOwnKey, {dns.address()}, {}, schedule.clock);
  manager->SetToken("tok");
  ASSERT_TRUE(manager->StartMultipleExitNodes({{"late.test", exit.socket.port(), exit.keys.publicKey, {}}}));
  schedule.ExpectQuiet("while the name is unknown");
  dns.Set("late.test.", LDNS_RR_TYPE_A, {.records = {"late.test. 60 IN A 127.0.0.1"}});
  schedule.ExpectPunchAt(1s, "on the first tick after the name appeared");
  manager->Stop();
}

TEST(ExitNodeTest, JsonKeys) {
  ExitNode node{"exit.example", 21820, "key", {3, 4}};
  EXPECT_EQ(json::Dump(ExitNodeToJson(node)),
            R"({"endpoint":"exit.example","relayPort":21820,"publicKey":"key","siteIds":[3,4]})");
  EXPECT_EQ(json::Dump(ExitNodeToJson({"e", 0, "k", {}})), R"({"endpoint":"e","relayPort":0,"publicKey":"k"})");
  auto decoded = DecodeExitNode(
      *json::Parse(R"({"endpoint":"exit.example","relayPort":21820,"publicKey":"key","siteIds":[3,4]})"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, node);
  EXPECT_FALSE(DecodeExitNode(*json::Parse(R"({"relayPort":"x"})")));
}

// The on-demand punch runs on the control channel's read thread: a resolver
// that never answers must not hold it, and nodes by address are punched at once.
TEST_F(ManagerTest, OnDemandPunchNeverWaitsForTheResolver) {
  util::testing::DNSResponder dns;
  ASSERT_TRUE(dns.ok());
  dns.SetDefault({.silent = true});
  FakeExitNode byAddress;
  FakeExitNode byName;
  auto manager = NewManager(bind_.bind(), "dev-1", "client", kOwnKey, {dns.address()});
  manager->SetToken("tok");
  ASSERT_TRUE(manager->StartMultipleExitNodes({}));
  manager->AddExitNode("exit.silent.test", byName.socket.port(), byName.keys.publicKey, {1});
  manager->AddExitNode(byAddress.Node().Endpoint, byAddress.socket.port(), byAddress.keys.publicKey, {2});
  const auto start = Clock::now();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(manager->TriggerHolePunch());
  EXPECT_LT(Clock::now() - start, 500ms) << "the on-demand punch waited for a name";
  EXPECT_TRUE(byAddress.socket.Receive());
  EXPECT_FALSE(byName.socket.Receive(50ms));
  manager->Stop();
}

// Every exit node the server names is resolved and punched on every tick: the
// rotation holds at most kMaxExitNodes, whether added one by one or at start.
TEST_F(ManagerTest, RotationIsBounded) {
  auto manager = Make();
  std::vector<ExitNode> many;
  for (size_t i = 0; i < Manager::kMaxExitNodes + 10; ++i) {
    const std::string endpoint = fmt::format("127.1.{}.{}", i / 200, i % 200 + 1);
    EXPECT_EQ(manager->AddExitNode(endpoint, 21820, kOwnKey, {static_cast<int>(i)}), i < Manager::kMaxExitNodes);
    many.push_back(ExitNode{fmt::format("127.2.{}.{}", i / 200, i % 200 + 1), 21820, kOwnKey, {}});
  }
  EXPECT_EQ(manager->GetExitNodes().size(), Manager::kMaxExitNodes);
  ASSERT_TRUE(manager->StartMultipleExitNodes(many));
  EXPECT_EQ(manager->GetExitNodes().size(), Manager::kMaxExitNodes);
  manager->Stop();
}

// An on-demand punch is one punch now: a name it leaves to the sender does
// not make the sender restart its schedule.
TEST_F(ManagerTest, AnOnDemandPunchKeepsTheSchedule) {
  util::testing::DNSResponder dns;
  ASSERT_TRUE(dns.ok());
  FakeExitNode exit;
  Schedule schedule({&exit.socket});
  auto manager = NewManager(bind_.bind(), "dev-1", "client", kOwnKey, {dns.address()}, {}, schedule.clock);
  manager->SetToken("tok");
  ASSERT_TRUE(manager->StartMultipleExitNodes({exit.Node(), {"unknown.test", 21820, exit.keys.publicKey, {}}}));
  schedule.ExpectPunch("at the start");
  for (int at : {1, 3, 7}) schedule.ExpectPunchAt(std::chrono::seconds(at), std::to_string(at).c_str());
  schedule.AdvanceTo(8s);
  ASSERT_TRUE(manager->TriggerHolePunch());
  schedule.ExpectPunch("on demand");
  schedule.ExpectPunchAt(15s, "on the schedule as it stood");
  schedule.ExpectPunchAt(31s, "doubling on");
  manager->Stop();
}

// The datagrams a TUN interface takes from the kernel, read on its own fd.
class TunReader {
 public:
  explicit TunReader(const char* name) {
    fd_.Reset(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
    ifreq request{};
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (fd_ && ::ioctl(fd_.get(), TUNSETIFF, &request) != 0) fd_.Reset();
  }
  bool ok() const { return fd_.valid(); }
  // How many IPv4 packets to `to` came in so far.
  int PacketsTo(const std::string& to) {
    std::array<uint8_t, 2048> packet{};
    for (ssize_t n; (n = ::read(fd_.get(), packet.data(), packet.size())) > 0;) {
      if (n < static_cast<ssize_t>(sizeof(iphdr)) || (packet[0] >> 4) != 4) continue;
      if (fmt::format("{}.{}.{}.{}", packet[16], packet[17], packet[18], packet[19]) == to) ++count_;
    }
    return count_;
  }

 private:
  fsutil::UniqueFd fd_;
  int count_ = 0;
};

// A namespace whose default route leaves by a LAN link, beside the TUN
// interface ktun0 read by `tun`, and a bind inside it.
struct KernelWorld {
  korvel::testing::TestNamespace ns;
  std::unique_ptr<TunReader> tun;
  std::unique_ptr<ReceivingBind> bind;

  // Empty when it is ready, else why not.
  std::string SetUp() {
    if (!ns.ok()) return "no namespace";
    if (ns.Exec("ip link set lo up && ip tuntap add mode tun name ktun0 && "
                "ip link add lan0 type veth peer name lan1 && ip addr add 198.18.7.2/24 dev lan0 && "
                "ip link set lan1 up && ip link set lan0 up && ip route add default dev lan0")
            .status != 0) {
      return "the namespace's links could not be made";
    }
    network::ClearNetworkSettings();
    tun = ns.Run([] { return std::make_unique<TunReader>("ktun0"); });
    if (!tun->ok()) return "no TUN reader";
    bind = ns.Run([] { return std::make_unique<ReceivingBind>(); });
    if (!bind->ok()) return "no bind";
    return {};
  }
};

// Each punch is judged where it is sent, by where the kernel would send it:
// a node that a tunnel route came to hold is punched neither on demand nor
// on the sender's ticks, whose address was resolved before the route came.
TEST(ManagerKernelTest, PunchesTheKernelWouldSendIntoTheTunnelStayOut) {
  if (auto reason = korvel::testing::NamespaceTestsUnavailable()) GTEST_SKIP() << *reason;
  KernelWorld world;
  ASSERT_EQ(world.SetUp(), "");
  korvel::testing::TestNamespace& ns = world.ns;
  auto& tun = world.tun;
  auto& bind = world.bind;
  auto manager = NewManager(bind->bind(), "dev-1", "client", kOwnKey, {}, {20ms, 20ms});
  manager->SetToken("tok");
  ExitNodeKeys keys;
  const ExitNode node{"203.0.113.9", 21820, keys.publicKey, {}};
  ASSERT_TRUE(ns.Run([&] { return manager->StartMultipleExitNodes({node}); }));
  EXPECT_TRUE(ns.Run([&] { return manager->TriggerHolePunch(); }));

  ASSERT_TRUE(ns.Run([] { return network::ConfigureInterface("ktun0", "198.18.0.5/32", 1420); }));
  ASSERT_TRUE(ns.Run([] { return network::LinuxAddRoute("203.0.113.0/24", "", "ktun0"); }));
  Status refused = ns.Run([&] { return manager->TriggerHolePunch(); });
  EXPECT_FALSE(refused);
  if (!refused) {
    EXPECT_EQ(refused.error().What(), "failed to send hole punch to any exit node");
  }
  std::this_thread::sleep_for(300ms);  // many ticks
  EXPECT_EQ(tun->PacketsTo("203.0.113.9"), 0);
  manager->Stop();
  network::ClearNetworkSettings();
}

// A datagram of the engine's own judged before a route is added is sent
// before it too: a route added between the judgement and the send waits for
// the send, so the datagram leaves by the route it was judged by.
TEST(ManagerKernelTest, ARouteAddedBetweenJudgementAndSendComesAfterTheSend) {
  if (auto reason = korvel::testing::NamespaceTestsUnavailable()) GTEST_SKIP() << *reason;
  KernelWorld world;
  ASSERT_EQ(world.SetUp(), "");
  korvel::testing::TestNamespace& ns = world.ns;
  auto& tun = world.tun;
  auto& bind = world.bind;
  ASSERT_TRUE(ns.Run([] { return network::ConfigureInterface("ktun0", "198.18.0.5/32", 1420); }));
  // A route elsewhere, so that the tunnel has routes and each send is judged.
  ASSERT_TRUE(ns.Run([] { return network::LinuxAddRoute("198.51.100.0/24", "", "ktun0"); }));

  const auto target = *wireguard::Endpoint::Parse("203.0.113.9:21820");
  const auto routed = [&] {
    auto route = network::LookupRoute(*netstack::Address::Parse("203.0.113.9"));
    return route && *route && (*route)->destination.ToString() == "203.0.113.0/24";
  };
  Status added;
  std::thread adder;
  const Bytes punch = testing::ToBytes("punch");
  OwnDatagramSent sent = ns.Run([&] {
    return SendOwnDatagram(*bind->bind(), punch, target, [&] {
      adder = std::thread([&] { added = ns.Run([] { return network::LinuxAddRoute("203.0.113.0/24", "", "ktun0"); }); });
      // Until the kernel has the route, or long enough that it would have
      // on any machine had nothing held the add back.
      const auto until = Clock::now() + 2s;
      while (!routed() && Clock::now() < until) std::this_thread::sleep_for(5ms);
    });
  });
  adder.join();
  EXPECT_FALSE(sent.refusal);
  EXPECT_TRUE(sent.written) << sent.written.error().What();
  EXPECT_TRUE(added) << added.error().What();
  EXPECT_TRUE(ns.Run(routed));
  EXPECT_EQ(tun->PacketsTo("203.0.113.9"), 0) << "the datagram followed a route added after its judgement";
  // Judged now, with the route.
  sent = ns.Run([&] { return SendOwnDatagram(*bind->bind(), punch, target); });
  EXPECT_TRUE(sent.refusal);
  network::ClearNetworkSettings();
}

}  // namespace
}  // namespace korvel::engine::internal::holepunch
