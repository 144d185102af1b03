#include "lib/wireguard/device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>

#include <sys/socket.h>
#include <unistd.h>

#include "lib/wireguard/keys.h"
#include "lib/wireguard/messages.h"
#include "lib/wireguard/testing/channel.h"
#include "tests/fixtures/procinfo/cpu_time.h"
#include "tests/fixtures/wait/eventually.h"

namespace korvel::wireguard {
namespace {

using std::chrono::milliseconds;
using testing::ChannelBind;
using testing::ChannelNetwork;
using testing::ChannelTun;

IpAddress Ip(std::string_view text) { return *IpAddress::Parse(text); }

// KORVEL_WG_DEBUG=1 prints the devices' log lines, for debugging a failing test.
Logger TestLogger(std::string_view who) {
  if (!std::getenv("KORVEL_WG_DEBUG")) return {};
  auto print = [who = std::string(who)](std::string_view, std::string_view line) {
    fprintf(stderr, "%s: %.*s\n", who.c_str(), static_cast<int>(line.size()), line.data());
  };
  return Logger{print, print};
}

// A filter over a test's own state: declared after that state, it is taken
// off, once no call of it runs, before the state goes (the devices still
// send until the fixture closes them).
class ScopedFilter {
 public:
  ScopedFilter(std::shared_ptr<ChannelNetwork> network, ChannelNetwork::Filter filter) : network_(std::move(network)) {
    network_->SetFilter(std::move(filter));
  }
  ~ScopedFilter() { network_->SetFilter(nullptr); }
  ScopedFilter(const ScopedFilter&) = delete;
  ScopedFilter& operator=(const ScopedFilter&) = delete;

 private:
  std::shared_ptr<ChannelNetwork> network_;
};

// Where device threads wait for the test: Hold, on such a thread, says it
// got there and waits until Release, as does every Hold after.
class Gate {
 public:
  void Hold() {
    std::unique_lock lock(mu_);
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return held_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
};

// A FakeClock that holds a thread at its next look at the clock once the
// thread asked for it: the latest point a test reaches between a choice the
// thread made and what it does about it.
class HoldingClock : public FakeClock {
 public:
  explicit HoldingClock(Gate& gate) : gate_(gate) {}
  TimePoint Now() const override {
    if (std::exchange(hold_next_read_, false)) gate_.Hold();
    return FakeClock::Now();
  }
  static void HoldNextRead() { hold_next_read_ = true; }  // of the calling thread

 private:
  Gate& gate_;
  static thread_local bool hold_next_read_;
};
thread_local bool HoldingClock::hold_next_read_ = false;

struct Node {
  PrivateKey key = PrivateKey::Generate();
  PublicKey public_key = key.Public();
  IpAddress tunnel_ip;
  IpAddress net_ip;
  std::shared_ptr<ChannelTun> tun = std::make_shared<ChannelTun>();
  std::shared_ptr<ChannelBind> bind;
  std::shared_ptr<Device> device;
};

class TwoDevices : public ::testing::Test {
 protected:
  void Start(DeviceOptions options_a = {}, DeviceOptions options_b = {}) {
    a_.tunnel_ip = Ip("10.0.0.1");
    b_.tunnel_ip = Ip("10.0.0.2");
    a_.net_ip = Ip("192.0.2.1");
    b_.net_ip = Ip("192.0.2.2");
    a_.bind = network_->NewBind(a_.net_ip);
    b_.bind = network_->NewBind(b_.net_ip);
    if (!options_a.logger.verbose) options_a.logger = TestLogger("a");
    if (!options_b.logger.verbose) options_b.logger = TestLogger("b");
    a_.device = Device::Create(a_.tun, a_.bind, options_a);
    b_.device = Device::Create(b_.tun, b_.bind, options_b);
    ASSERT_TRUE(a_.device->IpcSet(Config(a_, b_, "10.0.0.2/32\nallowed_ip=fd00::2/128")));
    ASSERT_TRUE(b_.device->IpcSet(Config(b_, a_, "10.0.0.1/32\nallowed_ip=fd00::1/128")));
    ASSERT_TRUE(a_.device->Up());
    ASSERT_TRUE(b_.device->Up());
  }

  void TearDown() override {
    gate_.Release();
    network_->SetFilter(nullptr);
    if (a_.device) a_.device->Close();
    if (b_.device) b_.device->Close();
  }

  static std::string Config(const Node& self, const Node& peer, std::string_view allowed) {
    return fmt::format("private_key={}\nlisten_port=51820\npublic_key={}\nallowed_ip={}\nendpoint={}:51820\n",
                       KeyToHex(self.key.Bytes()), KeyToHex(peer.public_key), allowed, peer.net_ip.ToString());
  }

  // Sends one UDP packet through the tunnel and waits for it on the far side.
  static bool Ping(Node& from, Node& to, std::string_view payload, milliseconds timeout = milliseconds(5000)) {
    from.tun->Inject(testing::MakeIpv4Udp(from.tunnel_ip, to.tunnel_ip, payload));
    auto got = to.tun->NextWritten(timeout);
    return got && testing::UdpPayload(*got) == payload;
  }

  static uint64_t Handshakes(Node& node, const Node& peer) { return node.device->GetPeerStats(peer.public_key)->handshakes; }

  Gate gate_;
  HoldingClock fake_clock_{gate_};  // outlives the devices
  std::shared_ptr<ChannelNetwork> network_ = ChannelNetwork::Create();
  Node a_, b_;
};



TEST_F(TwoDevices, PingBothWays) {
  Start();
  EXPECT_TRUE(Ping(a_, b_, "hello from a"));
  EXPECT_TRUE(Ping(b_, a_, "hello from b"));
  auto stats = a_.device->GetPeerStats(b_.public_key);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->handshakes, 1u);
  EXPECT_GT(stats->rx_bytes, 0u);
  EXPECT_GT(stats->tx_bytes, 0u);
  EXPECT_GT(stats->last_handshake.time_since_epoch().count(), 0);
}

TEST_F(TwoDevices, IPv6InsideTheTunnel) {
  Start();
  a_.tun->Inject(testing::MakeIpv6Udp(Ip("fd00::1"), Ip("fd00::2"), "six"));
  auto got = b_.tun->NextWritten(milliseconds(5000));
  ASSERT_TRUE(got);
  EXPECT_EQ(testing::UdpPayload(*got), "six");
}

TEST_F(TwoDevices, PacketsStagedDuringHandshakeArriveInOrder) {
  Start();
  for (int i = 0; i < 20; ++i) a_.tun->Inject(testing::MakeIpv4Udp(a_.tunnel_ip, b_.tunnel_ip, std::to_string(i)));
  for (int i = 0; i < 20; ++i) {
    auto got = b_.tun->NextWritten(milliseconds(5000));
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(testing::UdpPayload(*got), std::to_string(i));
  }
}

TEST_F(TwoDevices, AWaitForTheHandshakeKeepsTheNewestStagedPacketsInOrder) {
  DeviceOptions options;
  // Retries well apart: one replaces a handshake still on its way, and a slow
  // machine must complete the one made once the peer is reachable.
  options.timings.rekey_timeout = milliseconds(500);
  options.timings.rekey_timeout_jitter_max = milliseconds(5);
  Start(options, options);
  std::atomic<bool> reachable{false};
  std::atomic<int> initiations{0};
  ScopedFilter filtered(network_, [&](const Endpoint&, const Endpoint&, testing::Bytes& datagram) {
    if (MessageType(datagram) == kMessageInitiation) ++initiations;
    return reachable.load();
  });
  // More than a peer stages (128), of sizes up to near the MTU, so that a
  // packet cut or shifted while it waits shows.
  const auto payload = [](int i) {
    return fmt::format("{}:{}", i, std::string(static_cast<size_t>(i * 37 % 1300), 'x'));
  };
  for (int i = 0; i < 200; ++i) a_.tun->Inject(testing::MakeIpv4Udp(a_.tunnel_ip, b_.tunnel_ip, payload(i)));
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       a_.tun->PendingCount() > 0 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  // Two retries later the reader has staged the last batch it took.
  const int seen = initiations.load();
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       initiations.load() < seen + 2 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  reachable = true;
  for (int i = 200 - 128; i < 200; ++i) {
    auto got = b_.tun->NextWritten(milliseconds(5000));
    ASSERT_TRUE(got) << i;
    ASSERT_EQ(testing::UdpPayload(*got), payload(i));
  }
  EXPECT_FALSE(b_.tun->NextWritten(milliseconds(100))) << "more than the newest 128 were kept";
}

TEST_F(TwoDevices, DropsPacketsWithSourceOutsideThePeersAllowedIps) {
  Start();
  ASSERT_TRUE(Ping(b_, a_, "warm up"));
  b_.tun->Inject(testing::MakeIpv4Udp(Ip("10.0.0.99"), a_.tunnel_ip, "spoofed"));
  b_.tun->Inject(testing::MakeIpv4Udp(b_.tunnel_ip, a_.tunnel_ip, "genuine"));
  auto got = a_.tun->NextWritten(milliseconds(5000));
  ASSERT_TRUE(got);
  EXPECT_EQ(testing::UdpPayload(*got), "genuine");
  EXPECT_FALSE(a_.tun->NextWritten(milliseconds(100)));
}

TEST_F(TwoDevices, ReplayedTransportMessagesAreDeliveredOnce) {
  Start();
  ASSERT_TRUE(Ping(a_, b_, "warm up"));
  network_->SetFilter([this](const Endpoint& from, const Endpoint& to, testing::Bytes& datagram) {
    thread_local bool replaying = false;
    if (!replaying && MessageType(datagram) == kMessageTransport && datagram.size() > kTransportMinSize) {
      // Deliver every data message a second time.
      replaying = true;
      network_->Deliver(from, to, datagram);
      replaying = false;
    }
    return true;
  });
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Ping(a_, b_, "once " + std::to_string(i)));
  EXPECT_FALSE(b_.tun->NextWritten(milliseconds(100)));
}

TEST_F(TwoDevices, UpDownCycles) {
  Start();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(Ping(a_, b_, "round " + std::to_string(i))) << i;
    ASSERT_TRUE(a_.device->Down());
    ASSERT_TRUE(b_.device->Down());
    EXPECT_FALSE(Ping(a_, b_, "while down", milliseconds(100)));
    ASSERT_TRUE(a_.device->Up());
    ASSERT_TRUE(b_.device->Up());
  }
  EXPECT_TRUE(Ping(b_, a_, "after cycles"));
}

// A rejected text never leaves a peer it created behind; peers whose sections
// it completed before the bad line are started as any other.
TEST_F(TwoDevices, RejectedSetLeavesNoHalfMadePeer) {
  Start();
  const PublicKey stranger = PrivateKey::Generate().Public();
  const std::string stranger_section = "public_key=" + KeyToHex(stranger) + "\nallowed_ip=10.9.0.0/16\n";
  ASSERT_FALSE(a_.device->IpcSet(stranger_section + "bogus=1\n"));
  EXPECT_FALSE(a_.device->GetPeerStats(stranger));
  EXPECT_EQ(a_.device->IpcGet()->find("allowed_ip=10.9.0.0/16"), std::string::npos);

  // b is added again in a text whose next section is bad: b still carries traffic.
  ASSERT_TRUE(a_.device->IpcSet("public_key=" + KeyToHex(b_.public_key) + "\nremove=true\n"));
  const std::string b_section = fmt::format("public_key={}\nallowed_ip=10.0.0.2/32\nendpoint={}:51820\n",
                                            KeyToHex(b_.public_key), b_.net_ip.ToString());
  ASSERT_FALSE(a_.device->IpcSet(b_section + stranger_section + "endpoint=nowhere\n"));
  EXPECT_FALSE(a_.device->GetPeerStats(stranger));
  EXPECT_TRUE(Ping(a_, b_, "after a rejected set"));
}

// update_only after a new key's first lines creates nothing, also not the
// allowed IPs those lines gave it: a packet for them finds no peer.
TEST_F(TwoDevices, UpdateOnlyTakesBackWhatItsSectionAdded) {
  Start();
  const PublicKey stranger = PrivateKey::Generate().Public();
  ASSERT_TRUE(a_.device->IpcSet("public_key=" + KeyToHex(stranger) + "\nallowed_ip=10.9.0.0/16\nupdate_only=true\n"));
  EXPECT_FALSE(a_.device->GetPeerStats(stranger));
  EXPECT_EQ(a_.device->IpcGet()->find("allowed_ip=10.9.0.0/16"), std::string::npos);
  a_.tun->Inject(testing::MakeIpv4Udp(a_.tunnel_ip, Ip("10.9.0.1"), "to nobody"));
  EXPECT_TRUE(Ping(a_, b_, "after update_only"));
}

TEST_F(TwoDevices, ConcurrentReconfigurationKeepsTrafficFlowing) {
  Start();
  ASSERT_TRUE(Ping(a_, b_, "warm up"));
  std::atomic<bool> stop{false};
  std::thread reconfigure([&] {
    int i = 0;
    const std::string peer = "public_key=" + KeyToHex(b_.public_key) + "\nupdate_only=true\n";
    while (!stop) {
      ASSERT_TRUE(a_.device->IpcSet(peer + fmt::format("allowed_ip=10.9.{}.0/24\n", i % 200)));
      ASSERT_TRUE(a_.device->IpcSet(peer + fmt::format("persistent_keepalive_interval={}\n", i % 2)));
      ASSERT_TRUE(a_.device->IpcSet(peer + "endpoint=192.0.2.2:51820\n"));
      ASSERT_TRUE(a_.device->IpcSet("private_key=" + KeyToHex(a_.key.Bytes()) + "\n"));
      ASSERT_TRUE(b_.device->IpcSet("public_key=" + KeyToHex(PrivateKey::Generate().Public()) + "\nallowed_ip=10.8." +
                                    std::to_string(i % 200) + ".0/24\n"));
      ASSERT_TRUE(a_.device->IpcGet());
      ++i;
    }
  });
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(Ping(a_, b_, "busy " + std::to_string(i))) << i;
  stop = true;
  reconfigure.join();
  EXPECT_EQ(Handshakes(a_, b_), 1u) << "the same private key must keep the session";
}

TEST_F(TwoDevices, RoamingFollowsTheLastAuthenticatedSource) {
  Start();
  ASSERT_TRUE(Ping(a_, b_, "before"));
  ASSERT_TRUE(b_.device->IpcSet("listen_port=51999\n"));
  ASSERT_TRUE(Ping(b_, a_, "from the new port"));
  auto config = a_.device->IpcGet();
  ASSERT_TRUE(config);
  EXPECT_NE(config->find("endpoint=192.0.2.2:51999\n"), std::string::npos) << *config;
  EXPECT_TRUE(Ping(a_, b_, "back to the new port"));
}

// The embedder keeps its peers off addresses of its own choosing (where its
// datagrams would loop, or paths it chooses itself): a source it does not
// follow delivers its packets, but the endpoint stays. It is asked only about
// a source that is new, naming the peer, and learns from `follow` that the
// peer moved.
TEST_F(TwoDevices, RoamingGoesOnlyWhereTheEmbedderAllows) {
  DeviceOptions options;
  std::mutex mu;
  std::vector<std::pair<PublicKey, Endpoint>> asked, roamed;
  bool allow = false;
  options.roam = [&](const PublicKey& peer, const Endpoint& from, const std::function<bool()>& follow) {
    std::lock_guard lock(mu);
    asked.emplace_back(peer, from);
    if (allow && follow()) roamed.emplace_back(peer, from);
  };
  Start(options);
  ASSERT_TRUE(Ping(a_, b_, "before"));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Ping(b_, a_, "from the same port"));
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(asked.empty());
  }
  const Endpoint moved(Ip("192.0.2.2"), 51999);
  ASSERT_TRUE(b_.device->IpcSet("listen_port=51999\n"));
  ASSERT_TRUE(Ping(b_, a_, "from a refused port"));
  EXPECT_EQ(a_.device->GetPeerStats(b_.public_key)->endpoint, Endpoint(Ip("192.0.2.2"), 51820));
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back().first, b_.public_key);
    EXPECT_EQ(asked.back().second, moved);
    EXPECT_TRUE(roamed.empty());
    allow = true;
  }
  ASSERT_TRUE(Ping(b_, a_, "from an allowed port"));
  EXPECT_EQ(a_.device->GetPeerStats(b_.public_key)->endpoint, moved);
  std::lock_guard lock(mu);
  ASSERT_EQ(roamed.size(), 1u);
  EXPECT_EQ(roamed[0].first, b_.public_key);
  EXPECT_EQ(roamed[0].second, moved);
}

// The embedder's own endpoint write, made while a roam is being judged, is
// the later choice: `follow` then moves nothing and says so.
TEST_F(TwoDevices, AnEndpointWrittenWhileARoamIsAskedWins) {
  DeviceOptions options;
  std::mutex mu;
  std::condition_variable changed;
  bool asking = false, written = false;
  std::vector<bool> followed;
  options.roam = [&](const PublicKey&, const Endpoint&, const std::function<bool()>& follow) {
    std::unique_lock lock(mu);
    asking = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return written; });
    followed.push_back(follow());
  };
  Start(options);
  ASSERT_TRUE(Ping(a_, b_, "before"));
  ASSERT_TRUE(b_.device->IpcSet("listen_port=51999\n"));
  b_.tun->Inject(testing::MakeIpv4Udp(b_.tunnel_ip, a_.tunnel_ip, "from a new port"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return asking; }));
  }
  ASSERT_TRUE(a_.device->IpcSet(fmt::format("public_key={}\nendpoint=192.0.2.9:51820\n", KeyToHex(b_.public_key))));
  {
    std::lock_guard lock(mu);
    written = true;
  }
  changed.notify_all();
  auto got = a_.tun->NextWritten(milliseconds(5000));
  ASSERT_TRUE(got);
  EXPECT_EQ(testing::UdpPayload(*got), "from a new port");
  EXPECT_EQ(a_.device->GetPeerStats(b_.public_key)->endpoint, Endpoint(Ip("192.0.2.9"), 51820));
  std::lock_guard lock(mu);
  EXPECT_EQ(followed, std::vector<bool>{false});
}

TEST_F(TwoDevices, RekeysAfterMessagesWithoutLosingTraffic) {
  DeviceOptions options;
  options.timings.rekey_after_messages = 10;
  // Above the 16 ms granularity of handshake timestamps, which a faster
  // retry would make look replayed.
  options.timings.rekey_timeout = milliseconds(30);
  Start(options, options);
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(Ping(a_, b_, "m" + std::to_string(i))) << i;
    std::this_thread::sleep_for(milliseconds(2));
  }
  EXPECT_GE(Handshakes(a_, b_), 3u);
}

// Bursts larger than a batch go partly to the crypto workers and partly
// through the reading thread, under sessions that change every few batches:
// every packet still arrives once and in the order it was sent.
TEST_F(TwoDevices, BurstsArriveInOrderAcrossSessionChanges) {
  // A session is due for a rekey after 64 messages, and a burst starts the
  // handshake on its way. The clock moves only between bursts: within one, a
  // single handshake starts (the next waits a rekey timeout) and none is
  // retried, so the responder never has the session it just made replaced
  // before the initiator's packets under it came, as on a real device.
  DeviceOptions options;
  options.clock = &fake_clock_;
  options.timings.rekey_after_messages = 64;
  options.workers = 3;
  Start(options, options);
  ASSERT_TRUE(Ping(a_, b_, "warm up"));
  for (int round = 0; round < 4; ++round) {
    fake_clock_.Advance(options.timings.rekey_timeout);
    const uint64_t before = Handshakes(a_, b_);
    constexpr int kBurst = 300;
    for (int i = 0; i < kBurst; ++i) {
      a_.tun->Inject(testing::MakeIpv4Udp(a_.tunnel_ip, b_.tunnel_ip, fmt::format("{}-{}", round, i)));
    }
    for (int i = 0; i < kBurst; ++i) {
      auto got = b_.tun->NextWritten(milliseconds(5000));
      ASSERT_TRUE(got) << round << "-" << i;
      ASSERT_EQ(testing::UdpPayload(*got), fmt::format("{}-{}", round, i));
    }
    // The next burst rekeys a session the responder has received on.
    ASSERT_TRUE(korvel::testing::Eventually([&] { return Handshakes(a_, b_) > before; })) << round;
    ASSERT_TRUE(Ping(a_, b_, "under the new session"));
  }
  EXPECT_EQ(Handshakes(a_, b_), 5u);
}

// Right after a rekey the network may still carry messages of the previous
// session: a read that mixes the two sessions packet by packet, with a forged
// message among them, delivers every authentic packet in the order it
// arrived.
TEST_F(TwoDevices, ReadMixingTwoSessionsDeliversEveryAuthenticPacketInOrder) {
  DeviceOptions options;
  // The initiator rekeys once the fourth message of a session is sent. The
  // clock moves only when the test says: a handshake that a busy machine
  // holds up is never retried, which would give B a third session.
  options.clock = &fake_clock_;
  options.timings.rekey_after_messages = 4;
  Start(options, options);
  ASSERT_TRUE(Ping(a_, b_, "warm up"));
  // A starts no handshake within the rekey timeout of its last one.
  fake_clock_.Advance(options.timings.rekey_timeout);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<testing::Bytes> held;  // A's data messages, kept from B
  ScopedFilter filtered(network_, [&](const Endpoint&, const Endpoint&, testing::Bytes& datagram) {
    if (MessageType(datagram) != kMessageTransport || datagram.size() == kTransportMinSize) return true;
    std::lock_guard lock(mu);
    held.push_back(datagram);
    cv.notify_all();
    return false;
  });
  const auto hold = [&](std::string_view prefix, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      a_.tun->Inject(testing::MakeIpv4Udp(a_.tunnel_ip, b_.tunnel_ip, fmt::format("{}{}", prefix, i)));
    }
    std::unique_lock lock(mu);
    cv.wait_for(lock, milliseconds(5000), [&] { return held.size() >= count; });
    return std::exchange(held, {});
  };
  const auto first = hold("old-", 4);
  ASSERT_EQ(first.size(), 4u);
  // B moves to the new session when A's keepalive under it arrives.
  ASSERT_TRUE(korvel::testing::Eventually([&] { return Handshakes(b_, a_) >= 2u; }, std::chrono::seconds(30)));
  ASSERT_EQ(Handshakes(b_, a_), 2u);
  // Three more stay below the next rekey, so the old session stays B's previous.
  const auto second = hold("new-", 3);
  ASSERT_EQ(second.size(), 3u);
  network_->SetFilter(nullptr);
  const Endpoint from(a_.net_ip, 51820), to(b_.net_ip, 51820);
  std::vector<std::string> expected;
  for (size_t i = 0; i < first.size(); ++i) {
    ASSERT_TRUE(network_->Deliver(from, to, first[i]));
    expected.push_back(fmt::format("old-{}", i));
    if (i >= second.size()) continue;
    testing::Bytes message = second[i];
    if (i == 1) {
      message.back() ^= 1;  // fails its tag
    } else {
      expected.push_back(fmt::format("new-{}", i));
    }
    ASSERT_TRUE(network_->Deliver(from, to, message));
  }
  for (const std::string& payload : expected) {
    auto got = b_.tun->NextWritten(milliseconds(5000));
    ASSERT_TRUE(got) << payload;
    EXPECT_EQ(testing::UdpPayload(*got), payload);
  }
  EXPECT_FALSE(b_.tun->NextWritten(milliseconds(100)));
}

// A's session K0 (A initiated it), then B's initiation makes K1 A's next
// while A's answer is lost, then A's own rekey completes: K1 becomes A's
// previous and K0 is retired, so a K0 message that arrives now is refused.
TEST_F(TwoDevices, ASessionReplacedWhileANextWaitsIsRetired) {
  DeviceOptions options_a;
  options_a.timings.rekey_after_time = milliseconds(200);
  // Its answer to B holds back A's own initiation for a rekey timeout.
  options_a.timings.rekey_timeout = milliseconds(300);
  Start(options_a);
  ASSERT_TRUE(Ping(a_, b_, "warm up"));
  const Endpoint at_a(a_.net_ip, 51820), at_b(b_.net_ip, 51820);
  std::mutex mu;
  std::optional<testing::Bytes> stale;  // B's data message under K0, kept from A
  ScopedFilter filtered(network_, [&](const Endpoint& from, const Endpoint&, testing::Bytes& datagram) {
    if (from == at_a) return MessageType(datagram) != kMessageResponse;
    if (MessageType(datagram) != kMessageTransport || datagram.size() == kTransportMinSize) return true;
    std::lock_guard lock(mu);
    if (stale) return true;
    stale = datagram;
    return false;
  });
  b_.tun->Inject(testing::MakeIpv4Udp(b_.tunnel_ip, a_.tunnel_ip, "stale"));
  ASSERT_TRUE(korvel::testing::Eventually([&] {
    std::lock_guard lock(mu);
    return stale.has_value();
  }));
  // B forgets A and starts over: its initiation gives A a next session whose
  // answer never reaches B.
  const std::string a_key = KeyToHex(a_.public_key);
  ASSERT_TRUE(b_.device->IpcSet(fmt::format(
      "public_key={}\nremove=true\npublic_key={}\nallowed_ip=10.0.0.1/32\nendpoint={}\n", a_key, a_key, at_a.ToString())));
  b_.tun->Inject(testing::MakeIpv4Udp(b_.tunnel_ip, a_.tunnel_ip, "staged"));
  ASSERT_TRUE(korvel::testing::Eventually([&] { return Handshakes(a_, b_) >= 2u; }));
  // A's traffic under the aged K0 starts A's rekey, which B answers.
  ASSERT_TRUE(korvel::testing::Eventually([&] {
    a_.tun->Inject(testing::MakeIpv4Udp(a_.tunnel_ip, b_.tunnel_ip, "rekey"));
    return Handshakes(a_, b_) >= 3u;
  }));
  ASSERT_TRUE(network_->Deliver(at_b, at_a, *stale));
  b_.tun->Inject(testing::MakeIpv4Udp(b_.tunnel_ip, a_.tunnel_ip, "fresh"));
  // Written in arrival order: a K0 message taken in comes before "fresh".
  for (;;) {
    auto got = a_.tun->NextWritten(milliseconds(5000));
    ASSERT_TRUE(got) << "fresh never arrived";
    const std::string payload(testing::UdpPayload(*got));
    ASSERT_NE(payload, "stale") << "a retired session still decrypts";
    if (payload == "fresh") break;
  }
}

TEST_F(TwoDevices, RekeysAfterTime) {
  DeviceOptions options;
  // A retry replaces a handshake still on its way: the retries stay well
  // apart, so that a slow machine completes each handshake.
  options.timings.rekey_after_time = milliseconds(1000);
  options.timings.rekey_timeout = milliseconds(500);
  Start(options, options);
  // Traffic every 20 ms until the sessions have aged out twice.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int sent = 0;
  while (Handshakes(a_, b_) < 3u && std::chrono::steady_clock::now() < end) {
    ASSERT_TRUE(Ping(a_, b_, "t" + std::to_string(sent++)));
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_GE(Handshakes(a_, b_), 3u);
}

TEST_F(TwoDevices, PersistentKeepaliveOnTheWire) {
  FakeClock& clock = fake_clock_;
  DeviceOptions options;
  options.clock = &clock;
  Start(options, options);
  std::atomic<int> keepalives{0};
  ScopedFilter filtered(network_, [&](const Endpoint& from, const Endpoint&, testing::Bytes& datagram) {
    if (from.Address() == a_.net_ip && MessageType(datagram) == kMessageTransport &&
        datagram.size() == kTransportMinSize) {
      ++keepalives;
    }
    return true;
  });
  const auto seen = [&](int count) {
    return korvel::testing::Eventually([&] { return keepalives.load() >= count; });
  };
  // No data before: b then sends nothing but its handshake response, so only
  // a's own keepalives restart its interval, and no passive keepalive or
  // rekey joins them.
  ASSERT_TRUE(a_.device->IpcSet("public_key=" + KeyToHex(b_.public_key) + "\npersistent_keepalive_interval=25\n"));
  // Turning it on sends one at once (after the handshake it starts).
  ASSERT_TRUE(seen(1));
  for (int count = 2; count <= 4; ++count) {
    // A keepalive arms the next interval before it is sent; the clock moves
    // once both timer threads wait for a deadline ahead, what was due done.
    ASSERT_TRUE(clock.WaitForWaiters(2, std::chrono::seconds(10))) << "before keepalive " << count;
    clock.Advance(std::chrono::seconds(25));
    ASSERT_TRUE(seen(count)) << "keepalive " << count;
  }
  // None while the clock stands still: with the timers idle, a packet sent
  // now leaves behind every keepalive they caused.
  ASSERT_TRUE(clock.WaitForWaiters(2, std::chrono::seconds(10)));
  ASSERT_TRUE(Ping(a_, b_, "after the keepalives"));
  EXPECT_EQ(keepalives.load(), 4);
}

TEST_F(TwoDevices, HandshakeRetriesThenGivesUp) {
  // Retries well apart, so that a slow machine still completes the last
  // handshake before the next retry replaces it.
  DeviceOptions options;
  options.timings.rekey_timeout = milliseconds(80);
  options.timings.rekey_timeout_jitter_max = milliseconds(5);
  options.timings.rekey_attempt_time = milliseconds(400);
  DeviceOptions options_a = options;
  // Shared: the device may log after the test's own variables are gone.
  auto gave_up = std::make_shared<std::atomic<bool>>(false);
  options_a.logger.verbose = [gave_up](std::string_view, std::string_view line) {
    if (line.find("giving up") != std::string_view::npos) *gave_up = true;
  };
  Start(options_a, options);
  std::atomic<int> initiations{0};
  ScopedFilter filtered(network_, [&](const Endpoint&, const Endpoint&, testing::Bytes& datagram) {
    if (MessageType(datagram) == kMessageInitiation) ++initiations;
    return false;  // the peer is unreachable
  });
  a_.tun->Inject(testing::MakeIpv4Udp(a_.tunnel_ip, b_.tunnel_ip, "lost"));
  ASSERT_TRUE(korvel::testing::Eventually([&] { return gave_up->load(); }));
  const int attempts = initiations.load();
  // The first initiation and one retry per rekey timeout until the attempt time is used up.
  EXPECT_GE(attempts, 5);
  EXPECT_LE(attempts, 8);
  std::this_thread::sleep_for(milliseconds(300));  // a few rekey timeouts
  EXPECT_EQ(initiations.load(), attempts) << "it must stop trying";
  network_->SetFilter(nullptr);
  // The staged packet was dropped on giving up; new traffic starts afresh.
  EXPECT_TRUE(Ping(a_, b_, "after giving up"));
}

// Where the initiator's timer thread waits, after it chose to retry, while
// the response comes: at the line that says so, or as late as the test
// reaches, its next look at the clock.
enum class RetryHeld { kAtTheRetryLine, kAtTheNextClockRead };
const char* Name(RetryHeld held) { return held == RetryHeld::kAtTheRetryLine ? "AtTheRetryLine" : "AtTheNextClockRead"; }
void PrintTo(RetryHeld held, std::ostream* out) { *out << Name(held); }

class RetryOvertaken : public TwoDevices, public ::testing::WithParamInterface<RetryHeld> {};

// A retry the timer chose just before the response came is not sent: it
// would start a session that replaces, on the responder, the one whose
// packets are already on their way.
TEST_P(RetryOvertaken, ARetryOvertakenByTheResponseIsNotSent) {
  DeviceOptions options;
  options.clock = &fake_clock_;
  options.timings.rekey_timeout_jitter_max = {};
  DeviceOptions options_a = options;
  options_a.logger.verbose = [this](std::string_view, std::string_view line) {
    if (line.find("retrying") == std::string_view::npos) return;
    if (GetParam() == RetryHeld::kAtTheRetryLine) {
      gate_.Hold();
    } else {
      HoldingClock::HoldNextRead();
    }
  };
  Start(options_a, options);
  std::mutex mu;
  std::optional<testing::Bytes> response;  // held from a until the retry is chosen
  std::atomic<int> initiations{0};
  ScopedFilter filtered(network_, [&](const Endpoint&, const Endpoint&, testing::Bytes& datagram) {
    if (MessageType(datagram) == kMessageInitiation) ++initiations;
    if (MessageType(datagram) != kMessageResponse) return true;
    std::lock_guard lock(mu);
    if (response) return true;
    response = datagram;
    return false;
  });
  a_.tun->Inject(testing::MakeIpv4Udp(a_.tunnel_ip, b_.tunnel_ip, "first"));
  ASSERT_TRUE(korvel::testing::Eventually([&] {
    std::lock_guard lock(mu);
    return response.has_value();
  }));
  // The initiation armed its retry before it was sent; the retry falls due.
  fake_clock_.Advance(Timings{}.rekey_timeout);
  ASSERT_TRUE(gate_.WaitHeld());
  ASSERT_TRUE(network_->Deliver(b_.bind->LocalEndpoint(), a_.bind->LocalEndpoint(), *response));
  auto got = b_.tun->NextWritten(milliseconds(5000));
  ASSERT_TRUE(got);
  EXPECT_EQ(testing::UdpPayload(*got), "first");
  gate_.Release();
  // Both timer threads back to waiting: the retry was sent or dropped.
  ASSERT_TRUE(fake_clock_.WaitForWaiters(2, std::chrono::seconds(10)));
  EXPECT_EQ(initiations.load(), 1);
  EXPECT_EQ(Handshakes(a_, b_), 1u);
}

INSTANTIATE_TEST_SUITE_P(TwoDevices, RetryOvertaken,
                         ::testing::Values(RetryHeld::kAtTheRetryLine, RetryHeld::kAtTheNextClockRead),
                         [](const ::testing::TestParamInfo<RetryHeld>& info) { return Name(info.param); });

// A rekey the sender chose while an earlier initiation was on its way is
// not sent once the response to that one begins a session: the responder
// holds that session as its next until the initiator's first packet under it
// comes, and a new initiation would replace it there, losing what the
// initiator sends under it until the next response.
TEST_F(TwoDevices, ARekeyOvertakenByTheResponseIsNotSent) {
  DeviceOptions options;
  options.clock = &fake_clock_;
  // The initiator rekeys from the second message of a session on.
  options.timings.rekey_after_messages = 2;
  // The retry of an initiation falls due a jitter after a rekey timeout, so
  // the clock moved by one leaves the retry to come.
  options.timings.rekey_timeout_jitter_max = std::chrono::seconds(1);
  Start(options, options);
  const Clock::Duration rekey_timeout = options.timings.rekey_timeout;
  ASSERT_TRUE(Ping(a_, b_, "warm up"));
  std::mutex mu;
  std::optional<testing::Bytes> response;  // to the rekey, held from a
  std::atomic<int> initiations{0};
  std::atomic<bool> hold_sender{false};
  const Endpoint at_a(a_.net_ip, 51820);
  ScopedFilter filtered(network_, [&](const Endpoint& from, const Endpoint&, testing::Bytes& datagram) {
    if (from == at_a && MessageType(datagram) == kMessageInitiation) ++initiations;
    if (from == at_a && MessageType(datagram) == kMessageTransport && hold_sender.exchange(false)) {
      // On the sending thread, which then judges whether to rekey.
      HoldingClock::HoldNextRead();
    }
    if (MessageType(datagram) != kMessageResponse) return true;
    std::lock_guard lock(mu);
    if (response) return true;
    response = datagram;
    return false;
  });
  fake_clock_.Advance(rekey_timeout);
  ASSERT_TRUE(Ping(a_, b_, "below the rekey"));
  ASSERT_TRUE(Ping(a_, b_, "rekeys"));
  ASSERT_TRUE(korvel::testing::Eventually([&] {
    std::lock_guard lock(mu);
    return response.has_value();
  }));
  // A rekey timeout after that initiation the sender may start another.
  fake_clock_.Advance(rekey_timeout);
  hold_sender = true;
  ASSERT_TRUE(Ping(a_, b_, "while the response comes"));
  ASSERT_TRUE(gate_.WaitHeld());
  ASSERT_TRUE(network_->Deliver(b_.bind->LocalEndpoint(), at_a, *response));
  ASSERT_TRUE(korvel::testing::Eventually([&] { return Handshakes(a_, b_) == 2u; }));
  gate_.Release();
  // The sender judges this one after it is done with the one it held.
  EXPECT_TRUE(Ping(a_, b_, "under the new session"));
  EXPECT_EQ(initiations.load(), 1) << "only the rekey's own";
  EXPECT_EQ(Handshakes(a_, b_), 2u);
}

// A responder under load answers an initiation without a cookie with one,
// and the initiator's retry, carrying it, makes the session. The clock moves
// only once the initiator holds the cookie, so no retry replaces a handshake
// whose answer is still on its way, however slow the round trip.
TEST_F(TwoDevices, UnderLoadAnswersWithCookiesAndStillConnects) {
  DeviceOptions options_a;
  options_a.clock = &fake_clock_;
  options_a.timings.rekey_timeout_jitter_max = {};
  // Shared: the device may log after the test's own variables are gone.
  auto cookies_taken = std::make_shared<std::atomic<int>>(0);
  options_a.logger.verbose = [cookies_taken, print = TestLogger("a").verbose](std::string_view format,
                                                                             std::string_view line) {
    if (line.find("Received cookie response") != std::string_view::npos) ++*cookies_taken;
    if (print) print(format, line);
  };
  DeviceOptions options_b;
  options_b.clock = &fake_clock_;
  options_b.under_load_queue_length = 8;
  options_b.timings.under_load_after_time = std::chrono::seconds(30);
  Start(options_a, options_b);
  std::mutex mu;
  std::optional<testing::Bytes> first;  // a's first initiation, kept from b
  std::vector<testing::Bytes> retries;  // a's initiations after it
  std::atomic<int> cookie_replies{0};
  const Endpoint at_a(a_.net_ip, 51820);
  ScopedFilter filtered(network_, [&](const Endpoint& from, const Endpoint&, testing::Bytes& datagram) {
    std::lock_guard lock(mu);
    switch (MessageType(datagram)) {
      case kMessageCookieReply:
        ++cookie_replies;
        return true;
      case kMessageInitiation:
        if (from != at_a) return true;
        if (!first) {
          first = datagram;
          return false;
        }
        if (datagram != *first) retries.push_back(datagram);
        return true;
      case kMessageResponse:
        // The flood's answers never reach a: only the retry may connect.
        return !first || LoadLE32(datagram.data() + response::kReceiver) !=
                             LoadLE32(first->data() + initiation::kSender);
      default:
        return true;
    }
  });
  a_.tun->Inject(testing::MakeIpv4Udp(a_.tunnel_ip, b_.tunnel_ip, "early"));
  std::optional<testing::Bytes> initiation;
  ASSERT_TRUE(korvel::testing::Eventually([&] {
    std::lock_guard lock(mu);
    initiation = first;
    return initiation.has_value();
  }));
  // A flood of copies fills the responder's queue past its load mark, yet
  // its cookie replies stay below the initiator's own (128).
  for (int i = 0; i < 100; ++i) network_->Deliver(at_a, b_.bind->LocalEndpoint(), *initiation);
  ASSERT_TRUE(korvel::testing::Eventually([&] { return cookies_taken->load() > 0; }));
  EXPECT_GT(cookie_replies.load(), 0);
  // The retry falls due, well within the responder's time under load.
  fake_clock_.Advance(Timings{}.rekey_timeout);
  auto got = b_.tun->NextWritten(milliseconds(5000));
  ASSERT_TRUE(got);
  EXPECT_EQ(testing::UdpPayload(*got), "early");
  EXPECT_EQ(Handshakes(a_, b_), 1u);
  std::lock_guard lock(mu);
  ASSERT_EQ(retries.size(), 1u);
  const auto mac2 = std::span<const uint8_t>(retries[0]).subspan(initiation::kMac2);
  EXPECT_FALSE(std::ranges::all_of(mac2, [](uint8_t byte) { return byte == 0; })) << "the retry carries no cookie";
}

TEST_F(TwoDevices, CloseReleasesTheBindOnce) {
  Start();
  a_.device->Close();
  EXPECT_TRUE(a_.bind->Released());
  a_.device->Close();
  EXPECT_FALSE(a_.bind->LocalEndpoint().IsValid());
}

class DeviceConfig : public ::testing::Test {
 protected:
  void SetUp() override { device_ = Device::Create(tun_, network_->NewBind(Ip("192.0.2.9")), {}); }
  void TearDown() override { device_->Close(); }

  std::shared_ptr<ChannelNetwork> network_ = ChannelNetwork::Create();
  std::shared_ptr<ChannelTun> tun_ = std::make_shared<ChannelTun>();
  std::shared_ptr<Device> device_;
  PrivateKey key_ = PrivateKey::Generate();
  PublicKey peer_ = PrivateKey::Generate().Public();
};

TEST_F(DeviceConfig, GetReportsWhatWasSet) {
  ASSERT_TRUE(device_->IpcSet(fmt::format(
      "private_key={}\nlisten_port=51821\npublic_key={}\nendpoint=[2001:db8::7]:21820\n"
      "persistent_keepalive_interval=5\nallowed_ip=10.1.0.0/16\nallowed_ip=100.90.128.7/32\n",
      KeyToHex(key_.Bytes()), KeyToHex(peer_))));
  ASSERT_TRUE(device_->Up());
  auto config = device_->IpcGet();
  ASSERT_TRUE(config);
  const std::string expected_peer = fmt::format(
      "public_key={}\npreshared_key={}\nprotocol_version=1\nendpoint=[2001:db8::7]:21820\n"
      "last_handshake_time_sec=0\nlast_handshake_time_nsec=0\n",
      KeyToHex(peer_), std::string(64, '0'));
  EXPECT_TRUE(config->starts_with(fmt::format("private_key={}\nlisten_port=51821\n", KeyToHex(key_.Bytes()))))
      << *config;
  EXPECT_NE(config->find(expected_peer), std::string::npos) << *config;
  EXPECT_NE(config->find("persistent_keepalive_interval=5\n"), std::string::npos);
  EXPECT_NE(config->find("allowed_ip=10.1.0.0/16\n"), std::string::npos);
  EXPECT_NE(config->find("allowed_ip=100.90.128.7/32\n"), std::string::npos);
  EXPECT_NE(config->find("tx_bytes="), std::string::npos);
  EXPECT_NE(config->find("rx_bytes="), std::string::npos);
}

TEST_F(DeviceConfig, ErrorsNameTheKeyButNeverTheValue) {
  const std::string peer = "public_key=" + KeyToHex(peer_) + "\n";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"private_key=secretzz\n", "invalid value for private_key"},
      {"listen_port=70000\n", "invalid value for listen_port"},
      {"bogus=secretzz\n", "invalid UAPI device key: bogus"},
      {"endpoint=1.2.3.4:5\n", "invalid UAPI device key: endpoint"},
      {"public_key=secretzz\n", "invalid value for public_key"},
      {peer + "endpoint=secretzz\n", "invalid value for endpoint"},
      {peer + "allowed_ip=/32\n", "invalid value for allowed_ip"},
      {peer + "preshared_key=secretzz\n", "invalid value for preshared_key"},
      {peer + "persistent_keepalive_interval=-1\n", "invalid value for persistent_keepalive_interval"},
      {peer + "protocol_version=2\n", "invalid value for protocol_version"},
      {peer + "secretzz=1\n", "invalid UAPI peer key: secretzz"},
      {"secretzz\n", "failed to parse line: missing '='"},
  };
  for (const auto& c : cases) {
    auto status = device_->IpcSet(c.text);
    ASSERT_FALSE(status) << c.text;
    EXPECT_EQ(status.error().What(), c.error) << c.text;
    if (c.error.find("secretzz") == std::string::npos) {
      EXPECT_EQ(status.error().What().find("secretzz"), std::string::npos);
    }
  }
}

TEST_F(DeviceConfig, UpdateOnlyRemoveAndReplace) {
  const std::string peer = "public_key=" + KeyToHex(peer_) + "\n";
  ASSERT_TRUE(device_->IpcSet(peer + "update_only=true\nallowed_ip=10.0.0.0/8\n"));
  EXPECT_EQ(device_->IpcGet()->find("public_key="), std::string::npos) << "update_only must not create a peer";

  ASSERT_TRUE(device_->IpcSet(peer + "allowed_ip=10.0.0.0/8\nallowed_ip=10.2.0.0/16\n"));
  ASSERT_TRUE(device_->IpcSet(peer + "update_only=true\nreplace_allowed_ips=true\nallowed_ip=10.3.0.0/16\n"));
  auto config = *device_->IpcGet();
  EXPECT_EQ(config.find("allowed_ip=10.0.0.0/8"), std::string::npos);
  EXPECT_NE(config.find("allowed_ip=10.3.0.0/16"), std::string::npos);

  ASSERT_TRUE(device_->IpcSet(peer + "update_only=true\nreplace_allowed_ips=true\n"));
  EXPECT_EQ(device_->IpcGet()->find("allowed_ip="), std::string::npos);

  // A prefix has one owner: giving it to another peer moves it.
  const PublicKey other = PrivateKey::Generate().Public();
  ASSERT_TRUE(device_->IpcSet(peer + "allowed_ip=10.4.0.0/16\npublic_key=" + KeyToHex(other) + "\nallowed_ip=10.4.0.0/16\n"));
  config = *device_->IpcGet();
  EXPECT_GT(config.find("allowed_ip=10.4.0.0/16"), config.find("public_key=" + KeyToHex(other)));

  ASSERT_TRUE(device_->IpcSet(peer + "remove=true\n"));
  EXPECT_EQ(device_->IpcGet()->find(KeyToHex(peer_)), std::string::npos);
  EXPECT_FALSE(device_->GetPeerStats(peer_));
}

// A peer's set, as the engine writes it for each site, replaces its allowed
// IPs, and a status read lists every peer's: neither may cost a walk over
// every other peer's prefixes, or a connect of thousands of sites slows with
// each site added while the reads hold the device. The cost is the CPU time
// of the calls, measured at a quarter of the peers and at all of them: a walk
// per peer makes four times the peers cost sixteen times as much, where the
// work itself grows four times.
TEST_F(DeviceConfig, ThousandsOfPeersAddAndListInBoundedTime) {
  constexpr int kPeers = 2000;
  constexpr int kQuarter = kPeers / 4;
  using std::chrono::nanoseconds;
  using korvel::testing::ThreadCpuTimeOf;
  ASSERT_TRUE(device_->Up());
  std::atomic<bool> adding = true;
  std::atomic<int> reads = 0;
  std::thread status([&] {
    // As the local API's status reads come, a few a second.
    while (adding) {
      ASSERT_TRUE(device_->IpcGet());
      ++reads;
      std::this_thread::sleep_for(milliseconds(100));
    }
  });
  // The least of a few reads: one alone may take a page fault or a preemption.
  std::optional<std::string> config;
  const auto list = [&] {
    nanoseconds least = nanoseconds::max();
    for (int n = 0; n < 3; ++n) {
      Result<std::string> got;
      least = std::min(least, ThreadCpuTimeOf([&] { got = device_->IpcGet(); }));
      if (got) config = *got;
    }
    return least;
  };
  nanoseconds added{};
  nanoseconds added_quarter{};
  nanoseconds listed_quarter{};
  for (int n = 0; n < kPeers; ++n) {
    if (n == kQuarter) {
      added_quarter = added;
      listed_quarter = list();
    }
    const std::string host = fmt::format("{}.{}", n / 256, n % 256);
    const std::string set = fmt::format(
        "private_key={}\npublic_key={}\nreplace_allowed_ips=true\nallowed_ip=100.90.{}/32\nallowed_ip=10.{}.0/24\n"
        "endpoint=198.51.{}:51820\npersistent_keepalive_interval=5\n",
        KeyToHex(key_.Bytes()), KeyToHex(PrivateKey::Generate().Public()), host, host, host);
    Status applied;
    added += ThreadCpuTimeOf([&] { applied = device_->IpcSet(set); });
    ASSERT_TRUE(applied);
  }
  adding = false;
  status.join();
  const nanoseconds listed = list();
  ASSERT_TRUE(config);
  const std::string last = fmt::format("{}.{}", (kPeers - 1) / 256, (kPeers - 1) % 256);
  EXPECT_NE(config->find(fmt::format("allowed_ip=10.{}.0/24\nallowed_ip=100.90.{}/32\n", last, last)), std::string::npos);
  const auto ms = [](nanoseconds d) { return std::chrono::duration_cast<milliseconds>(d).count(); };
  // Here 3 to 4.2 for both; a walk of the trie per peer made adding 7.9 and
  // listing 17.6.
  EXPECT_LT(korvel::testing::Growth(added, added_quarter), 6)
      << ms(added_quarter) << " ms of CPU to add " << kQuarter << " peers, " << ms(added) << " ms to add " << kPeers
      << ", " << reads << " reads meanwhile";
  EXPECT_LT(korvel::testing::Growth(listed, listed_quarter), 8)
      << ms(listed_quarter) << " ms of CPU to list " << kQuarter << " peers, " << ms(listed) << " ms to list " << kPeers;
}

TEST_F(DeviceConfig, ServesTheUapiFraming) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  fsutil::UniqueFd client(fds[0]);
  std::thread server([this, fd = fds[1]] { device_->IpcHandle(fsutil::UniqueFd(fd)); });
  const std::string request = "set=1\nprivate_key=" + KeyToHex(key_.Bytes()) + "\nlisten_port=51822\n\nget=1\n\n";
  ASSERT_EQ(::write(client.get(), request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string reply;
  char buffer[4096];
  while (reply.find("errno=0\n\n", reply.find("errno=0\n\n") + 1) == std::string::npos) {
    const ssize_t n = ::read(client.get(), buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    reply.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_TRUE(reply.starts_with("errno=0\n\nprivate_key=" + KeyToHex(key_.Bytes()) + "\nlisten_port=51822\n")) << reply;
  const std::string bad = "set=1\nwhat=1\n\n";
  ASSERT_EQ(::write(client.get(), bad.data(), bad.size()), static_cast<ssize_t>(bad.size()));
  const ssize_t n = ::read(client.get(), buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(std::max<ssize_t>(n, 0))), "errno=-22\n\n");
  client.Reset();
  server.join();
}

}  // namespace
}  // namespace korvel::wireguard
