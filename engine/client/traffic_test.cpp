// The traffic counters of the engine's device in the local API's status: the
// real counters of a device with two peers, read without waiting for the
// device.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/client/client_test_support.h"
#include "engine/client/local_api_test_support.h"
#include "lib/wireguard/testing/channel.h"

namespace korvel::engine::client {
namespace {

using namespace std::chrono_literals;
namespace wg = korvel::wireguard;
namespace wgt = korvel::wireguard::testing;

// The parse result is dereferenced unchecked, so pass valid literals only.
wg::IpAddress Ip(std::string_view text) { return *wg::IpAddress::Parse(text); }

// One end of the simulated network: tunnel_ip is its address inside the tunnel, net_ip the one its
// encrypted packets travel between. The test creates the device later, because its bind needs
// net_ip.
struct Node {
  wg::PrivateKey key = wg::PrivateKey::Generate();
  wg::IpAddress tunnel_ip;
  wg::IpAddress net_ip;
  std::shared_ptr<wgt::ChannelTun> tun = std::make_shared<wgt::ChannelTun>();
  std::shared_ptr<wg::Device> device;
};

// The port matches the listen_port that the first test gives its devices.
std::string PeerConfig(const Node& peer) {
  return fmt::format("public_key={}\nallowed_ip={}/32\nendpoint={}:51820\n", wg::KeyToHex(peer.key.Public()),
                     peer.tunnel_ip.ToString(), peer.net_ip.ToString());
}

// Puts a packet into one node's TUN and waits up to 5 s for it to come out of the other's. True
// therefore means that it crossed both devices, handshake included.
bool Send(Node& from, Node& to, std::string_view payload) {
  from.tun->Inject(wgt::MakeIpv4Udp(from.tunnel_ip, to.tunnel_ip, payload));
  auto got = to.tun->NextWritten(5000ms);
  return got && wgt::UdpPayload(*got) == payload;
}

// Compares the status with the sum of the device's own per-peer counters rather than with fixed
// byte counts, so it does not depend on packet overhead.
TEST_F(EngineTest, StatusCarriesTheDeviceCounters) {
  Client& engine = MakeEngine();
  ASSERT_TRUE(engine.StartApi());
  const std::string socket = BaseConfig().SocketPath;
  // No device is set yet, so this covers the branch of GetTrafficStats that returns zeros.
  LocalAPIReply empty = CallLocalAPI(socket, "GET", "/status");
  EXPECT_EQ(empty.body["rxBytes"], 0);
  EXPECT_EQ(empty.body["txBytes"], 0);

  // The engine's device with two sites behind it.
  auto network = wgt::ChannelNetwork::Create();
  Node self, site_a, site_b;
  self.tunnel_ip = Ip("10.0.0.1");
  self.net_ip = Ip("192.0.2.1");
  site_a.tunnel_ip = Ip("10.0.0.2");
  site_a.net_ip = Ip("192.0.2.2");
  site_b.tunnel_ip = Ip("10.0.0.3");
  site_b.net_ip = Ip("192.0.2.3");
  for (Node* node : {&self, &site_a, &site_b}) {
    node->device = wg::Device::Create(node->tun, network->NewBind(node->net_ip));
    ASSERT_TRUE(node->device->IpcSet(fmt::format("private_key={}\nlisten_port=51820\n", wg::KeyToHex(node->key.Bytes()))));
  }
  // Both sites are peers of the engine's device, while each site knows only that device; two peers
  // are needed to show that the status adds them up.
  ASSERT_TRUE(self.device->IpcSet(PeerConfig(site_a) + PeerConfig(site_b)));
  ASSERT_TRUE(site_a.device->IpcSet(PeerConfig(self)));
  ASSERT_TRUE(site_b.device->IpcSet(PeerConfig(self)));
  for (Node* node : {&self, &site_a, &site_b}) ASSERT_TRUE(node->device->Up());
  ASSERT_TRUE(Send(self, site_a, "to a"));
  ASSERT_TRUE(Send(site_a, self, "from a"));
  ASSERT_TRUE(Send(self, site_b, "to b"));
  ClientTestAccess::SetDevice(engine, self.device);

  LocalAPIReply status = CallLocalAPI(socket, "GET", "/status");
  uint64_t received = 0, sent = 0;
  for (Node* site : {&site_a, &site_b}) {
    auto stats = self.device->GetPeerStats(site->key.Public());
    ASSERT_TRUE(stats);
    received += stats->rx_bytes;
    sent += stats->tx_bytes;
  }
  EXPECT_GT(received, 0u);
  // Two payloads went out and one came back, so swapped counters would fail here.
  EXPECT_GT(sent, received) << "two sites were sent to, one answered";
  EXPECT_EQ(status.body["rxBytes"], received) << status.body.dump();
  EXPECT_EQ(status.body["txBytes"], sent);

  ClientTestAccess::SetDevice(engine, nullptr);
  for (Node* node : {&self, &site_a, &site_b}) node->device->Close();
}

// Proves the absence of waiting by a dependency: the device's Down cannot finish until the status
// has answered. A status that needed the held lock would hang the test rather than fail an
// expectation.
TEST_F(EngineTest, AStatusWaitsForNoChangeOfTheDevice) {
  Client& engine = MakeEngine();
  ASSERT_TRUE(engine.StartApi());
  const std::string socket = BaseConfig().SocketPath;

  // The device's going down stops in its own log line, with the device's
  // configuration lock held, until the status has answered. Not its
  // bring-up: the TUN device's own up event may bring it up first.
  std::mutex mu;
  // These locals are declared ahead of the device, so they outlive the callback that captures them
  // by reference.
  std::condition_variable changed;
  bool going_down = false;
  bool answered = false;
  wg::DeviceOptions options;
  options.logger.verbose = [&](std::string_view, std::string_view line) {
    // Other log lines pass straight through. The test relies on this text: without a match
    // going_down stays false and the wait below does not end.
    if (line.find("requested Down") == std::string_view::npos) return;
    std::unique_lock lock(mu);
    going_down = true;
    changed.notify_all();
    // Waiting releases mu, which lets the test thread see going_down and later set answered.
    changed.wait(lock, [&] { return answered; });
  };
  auto network = wgt::ChannelNetwork::Create();
  Node self, site;
  self.net_ip = Ip("192.0.2.1");
  site.tunnel_ip = Ip("10.0.0.2");
  site.net_ip = Ip("192.0.2.2");
  self.device = wg::Device::Create(self.tun, network->NewBind(self.net_ip), options);
  // The site has no device here and nothing is sent, hence the zero counters expected below.
  ASSERT_TRUE(self.device->IpcSet(fmt::format("private_key={}\n", wg::KeyToHex(self.key.Bytes())) + PeerConfig(site)));
  ASSERT_TRUE(self.device->Up());
  ClientTestAccess::SetDevice(engine, self.device);
  std::jthread take_down([&] { EXPECT_TRUE(self.device->Down()); });
  {
    std::unique_lock lock(mu);
    // The predicate also covers a notification sent before this wait began.
    changed.wait(lock, [&] { return going_down; });
  }

  // Nothing may return from the test between here and the notification: the jthread's destructor
  // would join a thread still waiting for answered. The reply is therefore checked only after the
  // join.
  LocalAPIReply status = CallLocalAPI(socket, "GET", "/status");
  {
    std::lock_guard lock(mu);
    answered = true;
  }
  changed.notify_all();
  take_down.join();
  EXPECT_EQ(status.status, 200) << status.body.dump();
  EXPECT_EQ(status.body["rxBytes"], 0);
  EXPECT_EQ(status.body["txBytes"], 0);

  // The engine lets go of the device before it is closed.
  ClientTestAccess::SetDevice(engine, nullptr);
  self.device->Close();
}

}  // namespace
}  // namespace korvel::engine::client
