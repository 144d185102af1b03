/*
 * Tests the checksum routines and the packet code built on them. The checksum is compared with a
 * published example and with a slow reference sum. The packet tests mostly encode a packet, parse
 * it back and compare, or damage one part and expect the parser for that layer to refuse it.
 * Several of them dereference ParseIPPacket's result directly, which relies on the change leaving
 * the IP header valid.
 */
#include "lib/netstack/packet.h"

#include <gtest/gtest.h>

#include "lib/netstack/checksum.h"
#include "lib/netstack/testing/addresses.h"

namespace korvel::netstack {
namespace {

using testing::A;

// Builds one complete UDP packet. The header and payload must fit into mtu, since the result has
// to be a single packet and only the first is returned.
std::vector<uint8_t> UDPPacket(const char* src, uint16_t sport, const char* dst, uint16_t dport,
                               std::vector<uint8_t> payload, size_t mtu = 1500) {
  auto header = EncodeUDPHeader(A(src), sport, A(dst), dport, payload);
  auto packets = EncodeIPPackets(A(src), A(dst), kProtocolUDP, 7, header, payload, mtu);
  EXPECT_TRUE(packets);
  EXPECT_EQ(packets->size(), 1u);
  return packets->front();
}

TEST(ChecksumTest, MatchesTheWorkedExampleOfRFC1071) {
  const std::vector<uint8_t> data{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  // The running sum is the RFC's 0x2ddf0 up to end-around carries.
  EXPECT_EQ(ChecksumAdd(0, data) % 0xffff, 0x2ddf0u % 0xffff);
  // Folding 0x2ddf0 adds the carry 2 to 0xddf0, which makes 0xddf2, and the checksum is its
  // complement.
  EXPECT_EQ(Checksum(data), static_cast<uint16_t>(~0xddf2));
  // An odd last byte is the high half of a word padded with zero, so 0x03 counts as 0x0300.
  const std::vector<uint8_t> odd{0x01, 0x02, 0x03};
  EXPECT_EQ(Checksum(odd), static_cast<uint16_t>(~(0x0102 + 0x0300)));
}

// The word-at-a-time sum against the plain definition, over lengths and
// alignments that cross its word boundaries, and sums carried between parts.
TEST(ChecksumTest, AgreesWithTheBytewiseDefinition) {
  // The reference adds big-endian 16-bit words into 64 bits and folds the carries only at the end.
  auto naive = [](uint32_t sum, std::span<const uint8_t> data) {
    uint64_t acc = sum;
    for (size_t i = 0; i < data.size(); i += 2) acc += (uint32_t{data[i]} << 8) | (i + 1 < data.size() ? data[i + 1] : 0);
    while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
    return static_cast<uint16_t>(~acc);
  };
  std::vector<uint8_t> bytes(1600);
  uint32_t seed = 7;
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  for (auto& b : bytes) b = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
  for (size_t start : {0, 1, 3, 8}) {
    for (size_t length : {0, 1, 2, 7, 8, 9, 15, 16, 17, 63, 64, 65, 127, 129, 1400, 1591}) {
      std::span<const uint8_t> data(bytes.data() + start, length);
      EXPECT_EQ(ChecksumFinish(ChecksumAdd(0xfffe, data)), naive(0xfffe, data)) << start << "+" << length;
      // The split must be even, because an odd first part would be padded and shift the pairing of
      // the rest: length 127 gives 63, rounded down to 62.
      const size_t half = (length / 2) & ~size_t{1};
      EXPECT_EQ(ChecksumFinish(ChecksumAdd(ChecksumAdd(0, data.first(half)), data.subspan(half))), naive(0, data))
          << start << "+" << length;
    }
  }
  // The largest IP packet of all-ones words: the most carries.
  std::vector<uint8_t> ones(65535, 0xff);
  EXPECT_EQ(Checksum(ones), naive(0, ones));
  // Past the words a block of lanes may take before it is folded.
  std::vector<uint8_t> many(300001, 0xff);
  // Words of 0xffff add nothing modulo 0xffff, so the word 0xff12 is there to make the first word
  // matter to the result.
  many[1] = 0x12;
  EXPECT_EQ(Checksum(many), naive(0, many));
}

TEST(PacketTest, UDPRoundTripsOverBothFamilies) {
  for (auto [src, dst] : {std::pair{"198.18.0.1", "198.18.0.2"}, std::pair{"fd00::1", "fd00::2"}}) {
    auto bytes = UDPPacket(src, 1000, dst, 53, {1, 2, 3});
    auto ip = ParseIPPacket(bytes);
    ASSERT_TRUE(ip) << src;
    EXPECT_EQ(ip->source, A(src));
    EXPECT_EQ(ip->destination, A(dst));
    auto udp = ParseUDP(*ip);
    ASSERT_TRUE(udp) << src;
    EXPECT_EQ(udp->source_port, 1000);
    EXPECT_EQ(udp->destination_port, 53);
    EXPECT_EQ(std::vector<uint8_t>(udp->payload.begin(), udp->payload.end()),
              (std::vector<uint8_t>{1, 2, 3}));
  }
}

TEST(PacketTest, RefusesMalformedHeaders) {
  auto good = UDPPacket("198.18.0.1", 1000, "198.18.0.2", 53, {1, 2, 3});
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    // True where the damage lies above the IP header: ParseIPPacket must accept the packet and
    // ParseUDP must refuse it.
    bool ip_ok;
  };
  // The intact packet has 20 + 8 + 3 = 31 bytes. A first byte of 0x44 states a 16-byte header,
  // under the minimum of 20, while 0x4f states 60 bytes, more than there are.
  std::vector<Case> cases{
      {"header length 4", [](auto& b) { b[0] = 0x44; }, false},
      {"header length past the end", [](auto& b) { b[0] = 0x4f; }, false},
      {"total length past the end", [](auto& b) { WriteBE16(b, 2, 200); }, false},
      {"header checksum", [](auto& b) { b[10] ^= 1; }, false},
      {"version 5", [](auto& b) { b[0] = 0x55; }, false},
      {"truncated to 19 bytes", [](auto& b) { b.resize(19); }, false},
      {"udp checksum", [](auto& b) { b[b.size() - 1] ^= 1; }, true},
  };
  for (auto& c : cases) {
    auto b = good;
    c.damage(b);
    auto ip = ParseIPPacket(b);
    EXPECT_EQ(ip.has_value(), c.ip_ok) << c.name;
    if (ip) {
      EXPECT_FALSE(ParseUDP(*ip)) << c.name;
    }
  }
}

TEST(PacketTest, ZeroUDPChecksumMeansNoneOverIPv4Only) {
  auto v4 = UDPPacket("198.18.0.1", 1, "198.18.0.2", 2, {9});
  // The UDP checksum is at byte 6 of its header, so at 20 + 6 here and at 40 + 6 over IPv6. The IP
  // header checksum does not cover it.
  WriteBE16(v4, 26, 0);
  EXPECT_TRUE(ParseUDP(*ParseIPPacket(v4)));
  auto v6 = UDPPacket("fd00::1", 1, "fd00::2", 2, {9});
  WriteBE16(v6, 46, 0);
  EXPECT_FALSE(ParseUDP(*ParseIPPacket(v6)));
}

TEST(PacketTest, FragmentsLargeIPv4AndRefusesLargeIPv6) {
  std::vector<uint8_t> payload(3000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
  auto header = EncodeUDPHeader(A("198.18.0.1"), 1, A("198.18.0.2"), 2, payload);
  auto packets = EncodeIPPackets(A("198.18.0.1"), A("198.18.0.2"), kProtocolUDP, 42, header, payload, 1420);
  ASSERT_TRUE(packets);
  // The 8-byte header and 3000 bytes of payload are split into 1400, 1400 and 208.
  ASSERT_EQ(packets->size(), 3u);
  std::vector<uint8_t> joined;
  for (size_t i = 0; i < packets->size(); ++i) {
    const auto& p = (*packets)[i];
    EXPECT_LE(p.size(), 1420u);
    auto ip = ParseIPPacket(p);
    ASSERT_TRUE(ip);
    // Holds for the first fragment too: its offset is 0, but its more-fragments bit is set.
    EXPECT_TRUE(ip->fragment);
    uint16_t flags = ReadBE16(p, 6);
    EXPECT_EQ((flags & 0x1fff) * 8u, joined.size());
    EXPECT_EQ((flags & 0x2000) != 0, i + 1 < packets->size());
    EXPECT_EQ(ReadBE16(p, 4), 42);
    joined.insert(joined.end(), ip->payload.begin(), ip->payload.end());
  }
  ASSERT_EQ(joined.size(), 3008u);
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), joined.begin() + 8));

  // The header was summed for the IPv4 addresses, which does not matter here: the call fails on
  // size before using it.
  auto v6 = EncodeIPPackets(A("fd00::1"), A("fd00::2"), kProtocolUDP, 0, header, payload, 1420);
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().What(), "message too long");
}

TEST(PacketTest, ParsesEchoAndChecksItsChecksum) {
  std::vector<uint8_t> message{kICMPEchoRequest, 0, 0, 0, 0x12, 0x34, 0, 1, 'h', 'i'};
  // Computed while the checksum field is zero, then stored there.
  WriteBE16(message, 2, Checksum(message));
  auto packets = EncodeIPPackets(A("198.18.0.1"), A("198.18.0.2"), kProtocolICMP, 1, {}, message, 1500);
  ASSERT_TRUE(packets);
  auto echo = ParseICMPv4Echo(*ParseIPPacket(packets->front()));
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->type, kICMPEchoRequest);
  EXPECT_EQ(echo->ident, 0x1234);
  EXPECT_EQ(echo->sequence, 1);
  auto bad = packets->front();
  // Flips a bit in the last data byte, which only the ICMP checksum covers, so the IP packet still
  // parses.
  bad.back() ^= 1;
  EXPECT_FALSE(ParseICMPv4Echo(*ParseIPPacket(bad)));
}

}  // namespace
}  // namespace korvel::netstack
