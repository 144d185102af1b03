// The traffic counters: the sum over a WireGuard "get" text, and the real
// counters of a device with two peers in the local API's status.
#include <gtest/gtest.h>

#include "engine/client/client_test_support.h"
#include "engine/client/local_api_test_support.h"
#include "lib/wireguard/testing/channel.h"

namespace korvel::engine::client {
namespace {

using namespace std::chrono_literals;
namespace wg = korvel::wireguard;
namespace wgt = korvel::wireguard::testing;

TEST(SumTrafficCountersTest, SumsEveryPeer) {
  struct Case {
    const char* name;
    std::string text;
    std::pair<int64_t, int64_t> sums;
  } cases[] = {
      {"two peers", "private_key=00\npublic_key=aa\nrx_bytes=100\ntx_bytes=7\npublic_key=bb\nrx_bytes=50\ntx_bytes=3\n",
       {150, 10}},
      {"unreadable count adds 0", "rx_bytes=12x\nrx_bytes=5\ntx_bytes=\ntx_bytes=9", {5, 9}},
      {"space around lines", "  rx_bytes=4 \r\n\ttx_bytes=6\t\n", {4, 6}},
      {"space inside is unreadable", "rx_bytes= 4\n", {0, 0}},
      {"signed", "rx_bytes=-2\nrx_bytes=+3\n", {-2, 0}},
      {"other keys", "listen_port=51820\nlast_handshake_time_sec=99\n", {0, 0}},
      {"nothing", "", {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SumTrafficCounters(c.text), c.sums);
  }
}

wg::IpAddress Ip(std::string_view text) { return *wg::IpAddress::Parse(text); }

struct Node {
  wg::PrivateKey key = wg::PrivateKey::Generate();
  wg::IpAddress tunnel_ip;
  wg::IpAddress net_ip;
  std::shared_ptr<wgt::ChannelTun> tun = std::make_shared<wgt::ChannelTun>();
  std::shared_ptr<wg::Device> device;
};

std::string PeerConfig(const Node& peer) {
  return fmt::format("public_key={}\nallowed_ip={}/32\nendpoint={}:51820\n", wg::KeyToHex(peer.key.Public()),
                     peer.tunnel_ip.ToString(), peer.net_ip.ToString());
}

bool Send(Node& from, Node& to, std::string_view payload) {
  from.tun->Inject(wgt::MakeIpv4Udp(from.tunnel_ip, to.tunnel_ip, payload));
  auto got = to.tun->NextWritten(5000ms);
  return got && wgt::UdpPayload(*got) == payload;
}

TEST_F(EngineTest, StatusCarriesTheDeviceCounters) {
  Client& engine = MakeEngine();
  ASSERT_TRUE(engine.StartApi());
  const std::string socket = BaseConfig().SocketPath;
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
  EXPECT_GT(sent, received) << "two sites were sent to, one answered";
  EXPECT_EQ(status.body["rxBytes"], received) << status.body.dump();
  EXPECT_EQ(status.body["txBytes"], sent);

  ClientTestAccess::SetDevice(engine, nullptr);
  for (Node* node : {&self, &site_a, &site_b}) node->device->Close();
}

}  // namespace
}  // namespace korvel::engine::client
