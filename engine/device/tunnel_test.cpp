// The middle device between a real TUN interface and a plaintext tunnel to a
// second namespace, and the exit-node translation across it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "engine/device/exit_node_nat.h"
#include "engine/device/middle_device.h"
#include "lib/netstack/packet.h"
#include "lib/netstack/testing/addresses.h"
#include "tests/fixtures/null_tunnel/null_tunnel.h"

namespace korvel::engine::device {
namespace {

using namespace std::chrono_literals;
using korvel::testing::NullTunnel;
using korvel::testing::ReceiveText;
using korvel::testing::SendText;
using korvel::testing::UdpEcho;
using korvel::testing::UdpSocket;
using netstack::Address;
using Bytes = std::vector<uint8_t>;

using netstack::testing::A;

// Builds one complete IPv4 packet. The UDP header is encoded with the payload at hand because its
// checksum covers it. Only the first packet of the result is used, so the text must be short
// enough not to need a second.
Bytes UDPPacket(const char* src, uint16_t sport, const char* dst, uint16_t dport, std::string_view text) {
  Bytes payload(text.begin(), text.end());
  auto h = netstack::EncodeUDPHeader(A(src), sport, A(dst), dport, payload);
  return netstack::EncodeIPPackets(A(src), A(dst), netstack::kProtocolUDP, 1, h, payload, 1500)->front();
}

class TunnelTest : public ::testing::Test {
 protected:
  // Called by each test instead of SetUp, because the routes differ from test to test. The skip
  // inside only returns from Make, so a test has to check IsSkipped before it touches tunnel_.
  void Make(std::vector<std::string> site_routes = {"198.18.0.1/32"}) {
    if (auto reason = korvel::testing::NamespaceTestsUnavailable()) GTEST_SKIP() << *reason;
    tunnel_ = std::make_unique<NullTunnel>(std::move(site_routes));
    ASSERT_EQ(tunnel_->error(), "");
  }
  bool ClientPings(const char* address) {
    // One request with a two-second wait, so a ping that is expected to fail costs about that
    // long.
    return tunnel_->client().Exec(std::string("ping -c 1 -W 2 ") + address).status == 0;
  }
  std::unique_ptr<NullTunnel> tunnel_;
};

TEST_F(TunnelTest, RulesConsumeRewriteAndInjectOnARealInterface) {
  Make();
  if (IsSkipped()) return;
  EXPECT_TRUE(ClientPings(NullTunnel::kSiteAddress));
  EXPECT_EQ(tunnel_->site().Exec("ping -c 1 -W 2 198.18.0.1").status, 0);

  // Consumed on the way out: the site never sees the ping.
  auto& middle = tunnel_->middle();
  // Byte 9 of an IPv4 header is the protocol, and 1 is ICMP. Returning true consumes the packet,
  // so other protocols to this address still pass.
  middle.AddRule(A(NullTunnel::kSiteAddress), [](std::span<uint8_t> p) { return p[9] == 1; });
  EXPECT_FALSE(ClientPings(NullTunnel::kSiteAddress));
  // The ping that works again after this shows that the rule caused the loss, not the tunnel.
  middle.RemoveRule(A(NullTunnel::kSiteAddress));
  EXPECT_TRUE(ClientPings(NullTunnel::kSiteAddress));

  // Rewritten on the way in: the first payload byte, with the checksum dropped
  // (zero means none over IPv4).
  middle.AddRule(A(NullTunnel::kClientAddress), [](std::span<uint8_t> p) {
    // Protocol 17 is UDP. With a 20-byte IP header and 8 bytes of UDP header the payload starts at
    // 28, and the checksum sits at 20 + 6 = 26. The size test makes sure there is a payload byte
    // to change.
    if (p[9] == 17 && p.size() > 28) {
      p[28] = 'j';
      p[26] = p[27] = 0;
    }
    // False lets the changed packet travel on to the client.
    return false;
  });
  // A socket belongs to the namespace it was created in, so it is made inside Run but can be used
  // from here afterwards.
  auto client = tunnel_->client().Run([] { return UdpSocket(NullTunnel::kClientAddress, 7100); });
  auto site = tunnel_->site().Run([] { return UdpSocket(NullTunnel::kSiteAddress, 7300); });
  ASSERT_TRUE(client && site);
  ASSERT_TRUE(SendText(site.get(), NullTunnel::kClientAddress, 7100, "hello"));
  EXPECT_EQ(ReceiveText(client.get()), "jello");

  // Injected as if the client's kernel had sent it: it reaches the site.
  middle.InjectOutbound(UDPPacket(NullTunnel::kClientAddress, 7100, NullTunnel::kSiteAddress, 7300, "injected"));
  EXPECT_EQ(ReceiveText(site.get()), "injected");

  // Written straight to the kernel: around the rewriting rule.
  Bytes direct(16, 0);
  Bytes packet = UDPPacket(NullTunnel::kSiteAddress, 7300, NullTunnel::kClientAddress, 7100, "direct");
  // The packet starts after 16 bytes of headroom, the same offset that is passed to WriteToTun.
  direct.insert(direct.end(), packet.begin(), packet.end());
  std::span<uint8_t> buffer(direct);
  ASSERT_TRUE(middle.WriteToTun(std::span(&buffer, 1), 16));
  // The rewriting rule is still in place, so a packet that went through it would arrive as
  // "jirect".
  EXPECT_EQ(ReceiveText(client.get()), "direct");
}

// The site routes only the exit node's tunnel address (198.18.0.9) back, so the
// client's flows from its primary address work only through the translation.
TEST_F(TunnelTest, ExitNodeTranslationCarriesUDPAndTCP) {
  Make({"198.18.0.9/32"});
  if (IsSkipped()) return;
  ASSERT_EQ(tunnel_->client().Exec("ip addr add 198.18.0.9/32 dev kcli0").status, 0);
  UdpEcho echo(tunnel_->site(), NullTunnel::kSiteAddress, 7000);
  ASSERT_TRUE(echo.ok());
  auto udp = tunnel_->client().Run([] { return UdpSocket(NullTunnel::kClientAddress, 0); });
  ASSERT_TRUE(udp);
  ASSERT_TRUE(SendText(udp.get(), NullTunnel::kSiteAddress, 7000, "untranslated"));
  // The baseline: without the rules no echo comes back, so the later success must be due to them.
  EXPECT_FALSE(ReceiveText(udp.get(), 300ms));

  auto nat = std::make_shared<ExitNodeNAT>();
  IPv4Bytes server{198, 18, 5, 5}, secondary{198, 18, 0, 9}, primary{198, 18, 0, 1};
  auto& middle = tunnel_->middle();
  middle.AddRule(A("198.18.5.5"), ExitNodeNAT::OutboundRule(nat, secondary));
  middle.AddRule(A("198.18.0.9"), ExitNodeNAT::InboundRule(nat, server, primary));

  ASSERT_TRUE(SendText(udp.get(), NullTunnel::kSiteAddress, 7000, "translated"));
  EXPECT_EQ(ReceiveText(udp.get()), "translated");

  // TCP: the site accepts, reads one message and sends it back.
  fsutil::UniqueFd listener = tunnel_->site().Run([] {
    fsutil::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(7001);
    ::inet_pton(AF_INET, NullTunnel::kSiteAddress, &sa.sin_addr);
    // Listening is set up before the client starts, so its connection can wait in the backlog even
    // if the server thread has not reached accept yet.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(fd.get(), 1) != 0) {
      return fsutil::UniqueFd();
    }
    return fd;
  });
  ASSERT_TRUE(listener);
  // Declared after the listener, so it is joined before the listener closes. The five-second
  // receive timeout also limits accept, which keeps that join from hanging when no client
  // connects.
  std::jthread server_side([&] {
    timeval tv{5, 0};
    ::setsockopt(listener.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    fsutil::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) return;
    ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char buf[64];
    ssize_t n = ::recv(conn.get(), buf, sizeof(buf), 0);
    if (n > 0) ::send(conn.get(), buf, static_cast<size_t>(n), MSG_NOSIGNAL);
  });
  std::string reply = tunnel_->client().Run([] {
    fsutil::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    timeval tv{5, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, NullTunnel::kClientAddress, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(7001);
    ::inet_pton(AF_INET, NullTunnel::kSiteAddress, &remote.sin_addr);
    // Binding fixes the source to the primary address, so the flow depends on the translation; the
    // port stays zero and the kernel picks one.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        ::connect(fd.get(), reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0) {
      return std::string("connect failed");
    }
    ::send(fd.get(), "over tcp", 8, MSG_NOSIGNAL);
    char buf[64];
    ssize_t n = ::recv(fd.get(), buf, sizeof(buf), 0);
    // A timeout, an error and a closed connection all end up as "no reply".
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("no reply");
  });
  EXPECT_EQ(reply, "over tcp");
  // The first, untranslated datagram left no entry because the rules were added after it, and the
  // later one used the same socket.
  EXPECT_EQ(nat->EntriesForTest(), 2u);  // one UDP and one TCP flow
}

}  // namespace
}  // namespace korvel::engine::device
