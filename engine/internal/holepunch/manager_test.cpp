#include "engine/internal/holepunch/manager.h"

#include <gtest/gtest.h>

#include "engine/internal/holepunch/bind_test_support.h"
#include "engine/internal/holepunch/punch_test_support.h"
#include "engine/internal/util/dns_responder_test_support.h"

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

TEST_F(ManagerTest, PunchesThatCannotBeMade) {
  FakeExitNode exit;
  auto manager = Make();
  struct Case {
    const char* token;
    std::string key;
    std::string error;
  };
  std::string zeros = testing::EncodeBase64(std::vector<uint8_t>(32, 0));
  for (const Case& c : {
           Case{"", exit.keys.publicKey, "server public key or token is empty"},
           Case{"tok", "", "server public key or token is empty"},
           Case{"tok", "not base64!", "failed to encrypt payload: failed to parse server public key: "},
           Case{"tok", testing::EncodeBase64(std::vector<uint8_t>(31, 1)),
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
  manager->AddExitNode("exit.test", byName.socket.port(), byName.keys.publicKey, {});
  ASSERT_TRUE(manager->TriggerHolePunch());
  EXPECT_TRUE(byName.socket.Receive());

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

// Arrival times of the punches one socket gets within the window.
std::vector<Clock::time_point> Arrivals(const UdpPeer& socket, milliseconds window) {
  std::vector<Clock::time_point> at;
  auto end = Clock::now() + window;
  while (Clock::now() < end) {
    auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
    if (auto datagram = socket.Receive(std::max(left, 1ms))) at.push_back(datagram->at);
  }
  return at;
}

void ExpectGaps(const std::vector<Clock::time_point>& at, const std::vector<milliseconds>& gaps) {
  ASSERT_GE(at.size(), gaps.size() + 1);
  for (size_t i = 0; i < gaps.size(); ++i) {
    auto gap = std::chrono::duration_cast<milliseconds>(at[i + 1] - at[i]);
    milliseconds slack = std::max(milliseconds(25), gaps[i] * 2 / 5);
    EXPECT_NEAR(gap.count(), gaps[i].count(), slack.count()) << "gap " << i;
  }
}

TEST_F(ManagerTest, TheScheduleDoublesAndRestartsOnEveryChange) {
  // The rotation is keyed by endpoint: one loopback address per node.
  FakeExitNode a("127.0.0.1");
  FakeExitNode b("127.0.0.2");
  auto manager = Make({.min = 50ms, .max = 400ms});
  auto started = Clock::now();
  ASSERT_TRUE(manager->StartMultipleExitNodes({a.Node(), b.Node()}));
  // At 0, 50, 150, 350, 750 and then every 400 ms, to both nodes.
  auto at = Arrivals(a.socket, 1200ms);
  ASSERT_FALSE(at.empty());
  EXPECT_LT(at.front() - started, 40ms) << "no punch at the start";
  ExpectGaps(at, {50ms, 100ms, 200ms, 400ms});
  size_t toB = 0;
  while (b.socket.Receive(1ms)) ++toB;
  EXPECT_EQ(toB, at.size()) << "the two nodes were not punched together";

  // A new node: punches to all three at once, then the schedule from 50 ms.
  FakeExitNode c("127.0.0.3");
  auto added = Clock::now();
  ASSERT_TRUE(manager->AddExitNode(c.Node().Endpoint, c.socket.port(), c.keys.publicKey, {}));
  for (UdpPeer* socket : {&a.socket, &b.socket, &c.socket}) {
    auto first = socket->Receive(100ms);
    ASSERT_TRUE(first);
    EXPECT_LT(first->at - added, 40ms);
  }
  auto after = Arrivals(c.socket, 400ms);
  ASSERT_GE(after.size(), 2u);
  EXPECT_NEAR(std::chrono::duration_cast<milliseconds>(after[0] - added).count(), 50, 25);
  EXPECT_NEAR(std::chrono::duration_cast<milliseconds>(after[1] - after[0]).count(), 100, 40);

  // New bounds: a punch at once, then one per interval.
  auto set = Clock::now();
  manager->SetServerHolepunchInterval(150ms, 150ms);
  auto bounded = Arrivals(c.socket, 500ms);
  ASSERT_GE(bounded.size(), 3u);
  EXPECT_LT(bounded[0] - set, 40ms);
  ExpectGaps(bounded, {150ms, 150ms});

  // A removed node hears nothing more once the refresh has run.
  manager->RemoveExitNode(c.Node().Endpoint);
  std::this_thread::sleep_for(30ms);
  while (c.socket.Receive(1ms)) {
  }
  EXPECT_TRUE(Arrivals(c.socket, 250ms).empty());

  // Nothing is sent after Stop has returned.
  manager->Stop();
  while (a.socket.Receive(1ms)) {
  }
  EXPECT_TRUE(Arrivals(a.socket, 200ms).empty());
  manager->Stop();
}

TEST_F(ManagerTest, AnEmptyRotationWaitsForNodes) {
  auto manager = Make({.min = 20ms, .max = 40ms});
  ASSERT_TRUE(manager->StartMultipleExitNodes({}));
  std::this_thread::sleep_for(60ms);
  FakeExitNode exit;
  auto added = Clock::now();
  ASSERT_TRUE(manager->AddExitNode(exit.Node().Endpoint, exit.socket.port(), exit.keys.publicKey, {}));
  auto first = exit.socket.Receive(200ms);
  ASSERT_TRUE(first);
  EXPECT_LT(first->at - added, 40ms);
  manager->ResetServerHolepunchInterval();  // back to the defaults given: 20 ms
  EXPECT_TRUE(exit.socket.Receive(200ms));
}

TEST(ExitNodeTest, JsonKeys) {
  ExitNode node{"exit.example", 21820, "key", {3, 4}};
  EXPECT_EQ(json::Dump(ExitNodeToJson(node)),
            R"({"endpoint":"exit.example","relayPort":21820,"publicKey":"key","siteIds":[3,4]})");
  EXPECT_EQ(json::Dump(ExitNodeToJson({"e", 0, "k", {}})), R"({"endpoint":"e","relayPort":0,"publicKey":"k"})");
  auto decoded = DecodeExitNode(*json::Parse(R"({"endpoint":"exit.example","relayPort":21820,"publicKey":"key","siteIds":[3,4]})"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, node);
  EXPECT_FALSE(DecodeExitNode(*json::Parse(R"({"relayPort":"x"})")));
}

}  // namespace
}  // namespace korvel::engine::internal::holepunch
