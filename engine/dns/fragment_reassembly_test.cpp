#include "engine/dns/fragment_reassembly.h"

#include <gtest/gtest.h>

#include "lib/netstack/checksum.h"
#include "lib/netstack/packet.h"

namespace korvel::engine::dns {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// A UDP datagram from 198.18.5.5:53 to 198.18.0.1:port split into fragments
// of at most 100 bytes of IP packet.
std::vector<Bytes> Fragments(uint16_t port, uint16_t ident, size_t payload_size = 300) {
  auto src = *netstack::Address::Parse("198.18.5.5");
  auto dst = *netstack::Address::Parse("198.18.0.1");
  Bytes payload(payload_size);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
  auto header = netstack::EncodeUDPHeader(src, 53, dst, port, payload);
  return *netstack::EncodeIPPackets(src, dst, netstack::kProtocolUDP, ident, header, payload, 100);
}

// Owns datagrams to port 5000 only.
FragmentReassembler Make(ReassemblyOptions options = {}) {
  return FragmentReassembler([](std::span<const uint8_t> p) { return netstack::ReadBE16(p, 22) == 5000; },
                             options);
}

void ExpectWhole(const std::optional<Bytes>& datagram, uint16_t port) {
  ASSERT_TRUE(datagram);
  auto ip = netstack::ParseIPPacket(*datagram);
  ASSERT_TRUE(ip);  // header checksum and lengths are right
  EXPECT_FALSE(ip->fragment);
  auto udp = netstack::ParseUDP(*ip);
  ASSERT_TRUE(udp);  // so is the UDP checksum over the whole payload
  EXPECT_EQ(udp->destination_port, port);
  EXPECT_EQ(udp->payload.size(), 300u);
}

TEST(FragmentReassemblyTest, OrdersOfArrival) {
  struct Case {
    const char* name;
    std::vector<size_t> order;  // fragment indexes
    std::vector<bool> consumed;
  } cases[] = {
      {"in order", {0, 1, 2, 3}, {true, true, true, true}},
      {"reversed: the host sees the ones before the first", {3, 2, 1, 0}, {false, false, false, true}},
      {"first in the middle", {2, 0, 3, 1}, {false, true, true, true}},
      {"a duplicate", {0, 1, 1, 2, 3}, {true, true, true, true, true}},
  };
  for (const auto& c : cases) {
    auto fragments = Fragments(5000, 1);
    ASSERT_EQ(fragments.size(), 4u);
    auto r = Make();
    std::optional<Bytes> whole;
    for (size_t i = 0; i < c.order.size(); ++i) {
      auto outcome = r.Offer(fragments[c.order[i]], Clock::now());
      EXPECT_EQ(outcome.consumed, c.consumed[i]) << c.name << " step " << i;
      if (outcome.datagram) whole = outcome.datagram;
      EXPECT_EQ(outcome.datagram.has_value(), i + 1 == c.order.size()) << c.name << " step " << i;
    }
    ExpectWhole(whole, 5000);
  }
}

TEST(FragmentReassemblyTest, ForeignDatagramsPassWhole) {
  auto r = Make();
  for (const auto& f : Fragments(6000, 2)) {
    auto outcome = r.Offer(f, Clock::now());
    EXPECT_FALSE(outcome.consumed);
    EXPECT_FALSE(outcome.datagram);
  }
  // Not a fragment at all: not its business.
  auto whole = Fragments(5000, 3, 20);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_FALSE(FragmentReassembler::IsFragment(whole[0]));
  EXPECT_FALSE(r.Offer(whole[0], Clock::now()).consumed);
}

TEST(FragmentReassemblyTest, OverlapDropsTheDatagram) {
  auto fragments = Fragments(5000, 4);
  auto r = Make();
  ASSERT_TRUE(r.Offer(fragments[0], Clock::now()).consumed);
  // A fragment at the second one's offset but longer, reaching into the third.
  Bytes overlapping = fragments[1];
  overlapping.insert(overlapping.end(), 8, 0xee);
  netstack::WriteBE16(overlapping, 2, static_cast<uint16_t>(overlapping.size()));
  netstack::WriteBE16(overlapping, 10, 0);
  netstack::WriteBE16(overlapping, 10, netstack::Checksum(std::span<const uint8_t>(overlapping).first(20)));
  EXPECT_TRUE(r.Offer(overlapping, Clock::now()).consumed);
  EXPECT_TRUE(r.Offer(fragments[3], Clock::now()).consumed);
  auto outcome = r.Offer(fragments[2], Clock::now());  // overlaps the long one
  EXPECT_TRUE(outcome.consumed);
  EXPECT_FALSE(outcome.datagram);
  EXPECT_EQ(r.StoredBytes(), 0u);  // dropped on arrival
  // The rest is still the stack's, taken and not kept.
  EXPECT_TRUE(r.Offer(fragments[1], Clock::now()).consumed);
  EXPECT_FALSE(r.Offer(fragments[2], Clock::now()).datagram);
  EXPECT_EQ(r.StoredBytes(), 0u);
}

// A fragment patched to another offset, more-fragments flag and payload size.
Bytes Reshaped(const Bytes& fragment, size_t offset, bool more, size_t payload_size) {
  Bytes packet(fragment.begin(), fragment.begin() + 20);
  packet.resize(20 + payload_size, 0xab);
  netstack::WriteBE16(packet, 2, static_cast<uint16_t>(packet.size()));
  netstack::WriteBE16(packet, 6, static_cast<uint16_t>((more ? 0x2000 : 0) | offset / 8));
  netstack::WriteBE16(packet, 10, 0);
  netstack::WriteBE16(packet, 10, netstack::Checksum(std::span<const uint8_t>(packet).first(20)));
  return packet;
}

TEST(FragmentReassemblyTest, OverlapFloodHoldsNothing) {
  // Unknown owner: every piece would be copied until a last fragment that
  // never comes. Each one overlaps the one before it.
  auto flood = Fragments(5000, 20)[1];
  auto r = Make();
  for (size_t i = 0; i < 4000; ++i) {
    EXPECT_FALSE(r.Offer(Reshaped(flood, 8 * (i + 1), true, 1400), Clock::now()).consumed);
  }
  EXPECT_LE(r.StoredBytes(), 1400u);
  // Meanwhile another datagram goes through whole.
  std::optional<Bytes> whole;
  for (const auto& f : Fragments(5000, 21)) {
    if (auto outcome = r.Offer(f, Clock::now()); outcome.datagram) whole = outcome.datagram;
  }
  ExpectWhole(whole, 5000);
}

TEST(FragmentReassemblyTest, ContradictionsDropTheDatagram) {
  auto fragments = Fragments(5000, 30);
  struct Case {
    const char* name;
    std::vector<Bytes> offered;  // after the first fragment
  } cases[] = {
      {"two different ends", {Reshaped(fragments[3], 280, false, 20), Reshaped(fragments[3], 272, false, 20)}},
      {"a piece past the end", {Reshaped(fragments[3], 280, false, 20), Reshaped(fragments[2], 296, true, 8)}},
      {"an end before a piece", {fragments[2], Reshaped(fragments[3], 160, false, 8)}},
      {"inside another piece", {Reshaped(fragments[1], 80, true, 160), Reshaped(fragments[2], 160, true, 8)}},
  };
  for (const auto& c : cases) {
    auto r = Make();
    ASSERT_TRUE(r.Offer(fragments[0], Clock::now()).consumed) << c.name;
    for (const auto& f : c.offered) EXPECT_TRUE(r.Offer(f, Clock::now()).consumed) << c.name;
    EXPECT_EQ(r.StoredBytes(), 0u) << c.name;
    for (const auto& f : fragments) EXPECT_FALSE(r.Offer(f, Clock::now()).datagram) << c.name;
  }
}

TEST(FragmentReassemblyTest, ByteCaps) {
  // 300 bytes of UDP payload, 308 with its header, in four fragments.
  auto a = Fragments(5000, 40);
  auto b = Fragments(5000, 41);
  {
    auto r = Make({.max_datagram_bytes = 200});
    for (const auto& f : a) EXPECT_FALSE(r.Offer(f, Clock::now()).datagram);
    EXPECT_EQ(r.StoredBytes(), 0u);
  }
  {
    auto r = Make({.max_total_bytes = 500});
    for (size_t i = 0; i + 1 < a.size(); ++i) ASSERT_TRUE(r.Offer(a[i], Clock::now()).consumed);
    // b's last fragment finds the total full: b is dropped, a still completes.
    for (const auto& f : b) EXPECT_FALSE(r.Offer(f, Clock::now()).datagram);
    ExpectWhole(r.Offer(a.back(), Clock::now()).datagram, 5000);
    EXPECT_EQ(r.StoredBytes(), 0u);
  }
}

TEST(FragmentReassemblyTest, BoundedInCountAndTime) {
  auto now = Clock::now();
  auto r = Make({.max_datagrams = 2, .timeout = std::chrono::seconds(1)});
  EXPECT_TRUE(r.Offer(Fragments(5000, 10)[0], now).consumed);
  EXPECT_TRUE(r.Offer(Fragments(5000, 11)[0], now).consumed);
  EXPECT_FALSE(r.Offer(Fragments(5000, 12)[0], now).consumed);  // full
  // After the time-out the old ones are gone and there is room again.
  auto later = now + std::chrono::seconds(2);
  EXPECT_TRUE(r.Offer(Fragments(5000, 12)[0], later).consumed);
  EXPECT_FALSE(r.Offer(Fragments(5000, 10)[1], later).consumed);  // its first fragment was forgotten
}

}  // namespace
}  // namespace korvel::engine::dns
