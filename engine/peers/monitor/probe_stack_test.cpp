/*
 * Tests the probe stack from two sides. The first two tests feed it by hand over a bare middle
 * device: one checks the errors of Init and Dial, the other passes encoded packets to HandlePacket
 * and sees which are taken. The other two run it over a tunnel fixture with a client and a site,
 * where real kernels answer probes and receive what the stack leaves alone. Init comes before any
 * successful Dial, and in the tunnel tests both run inside the client's namespace.
 */
#include "engine/peers/monitor/probe_stack.h"

#include <gtest/gtest.h>

#include "lib/netstack/packet.h"
#include "tests/fixtures/null_tunnel/null_tunnel.h"

namespace korvel::engine::peers::monitor {
namespace {

using namespace std::chrono_literals;
using korvel::testing::NullTunnel;
using netstack::Address;
using Bytes = std::vector<uint8_t>;

// The deadline is a fixed point in time counted from this call, so it is made just before the wait
// it bounds.
netstack::Deadline In(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

TEST(ProbeStackTest, RefusesWhatItCannotCarry) {
  auto middle = std::make_shared<device::MiddleDevice>();
  struct Case {
    const char* local;
    const char* error;
  };
  // Each case takes a new stack, as Init is called once per stack. The last address parses but is
  // IPv6, so it gets past the parse error and meets the IPv4 check.
  for (const auto& c : std::vector<Case>{
           {"", "local IP not provided"},
           {"abc", "invalid local IP: unable to parse IP address \"abc\""},
           {"fd00::1", "local IP fd00::1 is not an IPv4 address: the probe stack carries IPv4 only"},
       }) {
    auto probe = ProbeStack::New(middle);
    auto init = probe->Init(c.local);
    ASSERT_FALSE(init) << c.local;
    EXPECT_EQ(init.error().What(), c.error);
  }
  EXPECT_EQ(ProbeStack::New(middle)->Dial("udp", "198.18.5.5:7").error().What(), "netstack not initialized");

  auto probe = ProbeStack::New(middle);
  ASSERT_TRUE(probe->Init("198.18.0.1"));
  EXPECT_EQ(probe->Dial("udp", "[fd00::1]:53").error().What(), "remote address fd00::1 is not an IPv4 address");
  // An IPv4-mapped IPv6 address is accepted and unwrapped: the endpoint's remote address equals
  // the plain IPv4 one.
  EXPECT_EQ(probe->Dial("udp", "[::ffff:198.18.5.5]:53")->RemoteAddress().address, *Address::Parse("198.18.5.5"));
  EXPECT_FALSE(probe->Dial("udp", "198.18.5.5"));
  probe->Close();
  EXPECT_EQ(probe->Dial("udp", "198.18.5.5:7").error().What(), "netstack not initialized");
}

TEST(ProbeStackTest, TakesOnlyPacketsOfItsOpenEndpoints) {
  auto middle = std::make_shared<device::MiddleDevice>();
  auto probe = ProbeStack::New(middle);
  ASSERT_TRUE(probe->Init("198.18.0.1"));
  auto conn = probe->Dial("tcp", "198.18.5.5:7000");  // still UDP
  ASSERT_TRUE(conn);
  uint16_t port = conn->LocalAddress().port;
  auto reply = [&](const char* src, uint16_t sport, uint16_t dport) {
    Bytes payload{'r'};
    Address s = *Address::Parse(src), d = *Address::Parse("198.18.0.1");
    // The addresses go into the header encoder too, because the UDP checksum covers them. The
    // packet is 20 + 8 + 1 = 29 bytes, far below the 1500 limit, so the front packet is the whole
    // datagram.
    auto h = netstack::EncodeUDPHeader(s, sport, d, dport, payload);
    return netstack::EncodeIPPackets(s, d, netstack::kProtocolUDP, 1, h, payload, 1500)->front();
  };
  Bytes good = reply("198.18.5.5", 7000, port);
  // This and the next packet carry the right local port and differ from the good one in a single
  // field, so each refusal is down to that field alone.
  Bytes other_source = reply("198.18.5.6", 7000, port);
  Bytes other_port = reply("198.18.5.5", 7001, port);
  EXPECT_FALSE(probe->HandlePacket(other_source));
  EXPECT_FALSE(probe->HandlePacket(other_port));
  // One byte short of the smallest IPv4 header. The first byte, 0x45, still claims version 4 and a
  // 20-byte header, so only the length gives it away.
  Bytes tiny(19, 0x45);
  EXPECT_FALSE(probe->HandlePacket(tiny));
  EXPECT_TRUE(probe->HandlePacket(good));
  conn->SetReadDeadline(In(2s));
  Bytes buf(16);
  EXPECT_EQ(*conn->Read(buf), 1u);
  conn->Close();
  EXPECT_FALSE(probe->HandlePacket(good));  // a late reply goes on to the TUN interface
}

class ProbeStackTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = korvel::testing::NamespaceTestsUnavailable()) GTEST_SKIP() << *reason;
    tunnel_ = std::make_unique<NullTunnel>();
    ASSERT_EQ(tunnel_->error(), "");
    probe_ = ProbeStack::New(tunnel_->middle_ptr());
    // Dialled in the client namespace, so the ports are reserved there.
    ASSERT_TRUE(tunnel_->client().Run([&] { return probe_->Init(NullTunnel::kClientAddress).has_value(); }));
  }
  void TearDown() override {
    // Null when SetUp skipped or stopped early, since TearDown runs even then.
    if (probe_) probe_->Close();
  }
  std::unique_ptr<NullTunnel> tunnel_;
  std::shared_ptr<ProbeStack> probe_;
};

TEST_F(ProbeStackTunnelTest, UDPAndEchoAreAnsweredByTheSitesKernel) {
  korvel::testing::UdpEcho echo(tunnel_->site(), NullTunnel::kSiteAddress, 7000);
  ASSERT_TRUE(echo.ok());
  auto conn = tunnel_->client().Run([&] { return probe_->Dial("udp", "198.18.5.5:7000"); });
  ASSERT_TRUE(conn) << conn.error().What();
  conn->SetDeadline(In(3s));
  ASSERT_TRUE(conn->Write(Bytes{'p', 'r', 'o', 'b', 'e'}));
  Bytes buf(64);
  auto n = conn->Read(buf);
  ASSERT_TRUE(n) << n.error().What();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(*n)), "probe");

  auto ping = probe_->Stack()->DialICMPv4({kProbeNIC, *Address::Parse(NullTunnel::kClientAddress), 0},
                                          *Address::Parse(NullTunnel::kSiteAddress));
  ASSERT_TRUE(ping);
  // Type, code, checksum, identifier 0 and sequence number 1, then the payload. The checksum is
  // left at 0, so the site's kernel answers only if the stack fills it in.
  Bytes request{netstack::kICMPEchoRequest, 0, 0, 0, 0, 0, 0, 1, 'k', 'o', 'r', 'v', 'e', 'l', 'p', 'i', 'n', 'g'};
  ASSERT_TRUE(ping->Write(request));
  ping->SetReadDeadline(In(3s));
  auto echoed = ping->ReadFrom(buf);
  ASSERT_TRUE(echoed) << echoed.error().What();
  // The read yields the ICMP message without an IP header, so byte 0 is its type.
  EXPECT_EQ(buf[0], netstack::kICMPEchoReply);
  EXPECT_EQ(echoed->from.address, *Address::Parse(NullTunnel::kSiteAddress));

  // The host's own traffic to the tunnel address is untouched: the site's ping of
  // it is answered by the client's kernel, not taken by the stack.
  EXPECT_EQ(tunnel_->site().Exec("ping -c 1 -W 2 198.18.0.1").status, 0);
}

TEST_F(ProbeStackTunnelTest, AClosedPortGoesBackToTheHost) {
  auto conn = tunnel_->client().Run([&] { return probe_->Dial("udp", "198.18.5.5:7000"); });
  ASSERT_TRUE(conn);
  uint16_t port = conn->LocalAddress().port;
  // While the probe holds it, the port is reserved in the client's namespace.
  EXPECT_FALSE(tunnel_->client().Run([&] { return korvel::testing::UdpSocket(NullTunnel::kClientAddress, port).valid(); }));
  conn->Close();
  auto host = tunnel_->client().Run([&] { return korvel::testing::UdpSocket(NullTunnel::kClientAddress, port); });
  ASSERT_TRUE(host);
  // The same address and port the probe had dialled, so the late reply matches the closed
  // endpoint's full tuple. The stack itself is still open; only the endpoint's closing lets the
  // datagram through to the host socket.
  auto site = tunnel_->site().Run([] { return korvel::testing::UdpSocket(NullTunnel::kSiteAddress, 7000); });
  ASSERT_TRUE(site);
  ASSERT_TRUE(korvel::testing::SendText(site.get(), NullTunnel::kClientAddress, port, "late reply"));
  EXPECT_EQ(korvel::testing::ReceiveText(host.get()), "late reply");
}

}  // namespace
}  // namespace korvel::engine::peers::monitor
