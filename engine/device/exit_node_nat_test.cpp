/*
 * Puts hand-built IPv4 packets through the translator and compares the result with addresses and
 * checksums worked out independently. Transport makes a TCP or UDP segment, IPv4 wraps it in a
 * header, and ExpectValidChecksums sums the finished packet again. Inbound translation depends on
 * what the same ExitNodeNAT has already seen going out, so the order of FixOutboundSource and
 * FixInboundDest calls within a test is part of what it checks. Where time matters, FakeClock
 * replaces the steady clock, so entries can expire without waiting.
 */
#include "engine/device/exit_node_nat.h"

#include <gtest/gtest.h>

#include "lib/netstack/checksum.h"
#include "lib/netstack/packet.h"
#include "lib/netstack/testing/addresses.h"

namespace korvel::engine::device {
namespace {

using namespace std::chrono_literals;
using netstack::Address;
using Bytes = std::vector<uint8_t>;

using netstack::testing::A;
IPv4Bytes V4(const char* text) {
  Address a = A(text);
  auto b = a.Bytes();
  return {b[0], b[1], b[2], b[3]};
}

// Outbound packets go from kPrimary to kServer and should leave with kSecondary as their source.
// Replies go from kServer to kSecondary and should end up addressed to kPrimary.
const char* kPrimary = "198.18.0.1";
const char* kSecondary = "198.18.0.9";
const char* kServer = "198.18.5.5";

// Reads a big-endian field: bytes 0x20 0x00 give 0x2000. There is no bounds check, so at + 1 must
// lie inside b.
uint16_t BE16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

// An IPv4 packet built field by field, checksums computed from scratch.
Bytes IPv4(const char* src, const char* dst, uint8_t proto, Bytes transport, uint16_t ident = 1,
           uint16_t fragment = 0) {
  // All bytes start at zero, so the checksum field (10 and 11) adds nothing when the header is
  // summed below.
  Bytes p(20);
  // Version 4 with a header length of 5 words, 20 bytes without options.
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>((20 + transport.size()) >> 8);
  p[3] = static_cast<uint8_t>(20 + transport.size());
  p[4] = static_cast<uint8_t>(ident >> 8);
  p[5] = static_cast<uint8_t>(ident);
  // The fragment argument is the raw flags and offset field: 0x2000 sets "more fragments" at
  // offset 0, while 0x0002 is offset 2 in units of 8 bytes, so byte 16.
  p[6] = static_cast<uint8_t>(fragment >> 8);
  p[7] = static_cast<uint8_t>(fragment);
  p[8] = 64;
  p[9] = proto;
  Address source = A(src), destination = A(dst);
  auto s = source.Bytes(), d = destination.Bytes();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  // Taken before the transport bytes are appended, because the IPv4 header checksum covers the
  // header alone.
  uint16_t c = netstack::Checksum(p);
  p[10] = static_cast<uint8_t>(c >> 8);
  p[11] = static_cast<uint8_t>(c);
  p.insert(p.end(), transport.begin(), transport.end());
  return p;
}

// A transport segment with its checksum over the pseudo-header (TCP at 16, UDP at 6).
Bytes Transport(uint8_t proto, const char* src, const char* dst, uint16_t sport, uint16_t dport,
                bool zero_udp_checksum = false) {
  Bytes t(proto == 6 ? 20 : 8);
  t[0] = static_cast<uint8_t>(sport >> 8);
  t[1] = static_cast<uint8_t>(sport);
  t[2] = static_cast<uint8_t>(dport >> 8);
  t[3] = static_cast<uint8_t>(dport);
  // A TCP data offset of 5 words, matching the 20 header bytes allocated above.
  if (proto == 6) t[12] = 0x50;
  // Five bytes make the segment length odd (25 for TCP, 13 for UDP), so the sums also have to cope
  // with an unpaired last byte.
  Bytes payload{'d', 'a', 't', 'a', '!'};
  t.insert(t.end(), payload.begin(), payload.end());
  if (proto == 17) {
    t[4] = static_cast<uint8_t>(t.size() >> 8);
    t[5] = static_cast<uint8_t>(t.size());
  }
  // The checksum field is still zero here, which in UDP over IPv4 means that the sender computed
  // none.
  if (proto == 17 && zero_udp_checksum) return t;
  // The pseudo-header includes both addresses, which is why a translated address forces a change
  // in the TCP or UDP checksum too.
  uint32_t sum = netstack::PseudoHeaderSum(A(src), A(dst), proto, static_cast<uint32_t>(t.size()));
  uint16_t c = netstack::ChecksumFinish(netstack::ChecksumAdd(sum, t));
  size_t at = proto == 6 ? 16 : 6;
  t[at] = static_cast<uint8_t>(c >> 8);
  t[at + 1] = static_cast<uint8_t>(c);
  return t;
}

// Every checksum of the packet recomputed from scratch.
void ExpectValidChecksums(const Bytes& p, const std::string& name) {
  // Summing data together with its own correct checksum gives 0, so no field has to be cleared
  // first.
  EXPECT_EQ(netstack::Checksum(std::span(p).first(20)), 0) << name << ": header";
  // The mask keeps the 13 offset bits and drops the flags: 0x2000 gives 0 and goes on to the
  // transport check, 0x0002 stops here.
  if ((BE16(p, 6) & 0x1fff) != 0) return;  // no transport header in later fragments
  Address src = Address::FromBytes(std::span(p).subspan(12, 4));
  Address dst = Address::FromBytes(std::span(p).subspan(16, 4));
  auto t = std::span(p).subspan(20);
  if (p[9] == 17 && BE16(p, 26) == 0) return;  // none computed
  if (p[9] == 6 || p[9] == 17) {
    uint32_t sum = netstack::PseudoHeaderSum(src, dst, p[9], static_cast<uint32_t>(t.size()));
    EXPECT_EQ(netstack::ChecksumFinish(netstack::ChecksumAdd(sum, t)), 0) << name << ": transport";
  }
  // ICMP over IPv4 has no pseudo-header, so its checksum must still hold after an address change
  // without any adjustment.
  if (p[9] == 1) {
    EXPECT_EQ(netstack::Checksum(t), 0) << name << ": icmp";
  }
}

// The options capture this, so the clock must outlive the translator and stay at the same address.
// Advancing now takes effect at the translator's next reading of the time.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  ExitNodeNATOptions Options() {
    ExitNodeNATOptions o;
    o.now = [this] { return now; };
    return o;
  }
};

// The recorded port is the client's own: TCP source port 40000 going out matches destination port
// 40000 in the reply. ICMP has no ports, so its source is rewritten on the way out but no flow
// exists to translate the reply.
TEST(ExitNodeNATTest, TranslatesFlowsBothWaysWithValidChecksums) {
  struct Case {
    const char* name;
    Bytes out;
    Bytes reply;
    bool reply_translated;
  };
  Bytes icmp{8, 0, 0, 0, 0, 1, 0, 1};
  // Computed while bytes 2 and 3 are still zero, then stored in them.
  uint16_t c = netstack::Checksum(icmp);
  icmp[2] = static_cast<uint8_t>(c >> 8);
  icmp[3] = static_cast<uint8_t>(c);
  Bytes icmp_reply{0, 0, 0, 0, 0, 1, 0, 1};
  uint16_t rc = netstack::Checksum(icmp_reply);
  icmp_reply[2] = static_cast<uint8_t>(rc >> 8);
  icmp_reply[3] = static_cast<uint8_t>(rc);
  std::vector<Case> cases{
      {"tcp", IPv4(kPrimary, kServer, 6, Transport(6, kPrimary, kServer, 40000, 443)),
       IPv4(kServer, kSecondary, 6, Transport(6, kServer, kSecondary, 443, 40000)), true},
      {"udp", IPv4(kPrimary, kServer, 17, Transport(17, kPrimary, kServer, 40001, 53)),
       IPv4(kServer, kSecondary, 17, Transport(17, kServer, kSecondary, 53, 40001)), true},
      {"udp without checksum", IPv4(kPrimary, kServer, 17, Transport(17, kPrimary, kServer, 40002, 53, true)),
       IPv4(kServer, kSecondary, 17, Transport(17, kServer, kSecondary, 53, 40002, true)), true},
      {"icmp", IPv4(kPrimary, kServer, 1, icmp), IPv4(kServer, kSecondary, 1, icmp_reply), false},
  };
  for (auto& c : cases) {
    // A new translator for each case keeps a flow recorded by one case from translating the reply
    // of another.
    ExitNodeNAT nat;
    ExpectValidChecksums(c.out, c.name);
    nat.FixOutboundSource(c.out, V4(kSecondary));
    EXPECT_EQ(Address::FromBytes(std::span(c.out).subspan(12, 4)), A(kSecondary)) << c.name;
    ExpectValidChecksums(c.out, std::string(c.name) + " out");
    nat.FixInboundDest(c.reply, V4(kPrimary));
    EXPECT_EQ(Address::FromBytes(std::span(c.reply).subspan(16, 4)),
              A(c.reply_translated ? kPrimary : kSecondary))
        << c.name;
    ExpectValidChecksums(c.reply, std::string(c.name) + " reply");
  }
  // A zero UDP checksum has to stay zero. Adjusting it would turn "none computed" into a value
  // that the receiver verifies and finds wrong.
  Bytes zero = IPv4(kPrimary, kServer, 17, Transport(17, kPrimary, kServer, 1, 2, true));
  ExitNodeNAT().FixOutboundSource(zero, V4(kSecondary));
  EXPECT_EQ(BE16(zero, 26), 0);
}

TEST(ExitNodeNATTest, LeavesPacketsThatDoNotQualifyAlone) {
  ExitNodeNAT nat;
  // The source is already the secondary address, so nothing is rewritten and, as the entry count
  // shows, no flow is recorded either.
  Bytes already = IPv4(kSecondary, kServer, 6, Transport(6, kSecondary, kServer, 1000, 443));
  Bytes before = already;
  nat.FixOutboundSource(already, V4(kSecondary));
  EXPECT_EQ(already, before);
  EXPECT_EQ(nat.EntriesForTest(), 0u);

  Bytes bad_ihl = IPv4(kPrimary, kServer, 6, Transport(6, kPrimary, kServer, 1000, 443));
  // A header length of 4 words is 16 bytes, below the IPv4 minimum of 20, so the place of the
  // transport header cannot be relied on.
  bad_ihl[0] = 0x44;
  before = bad_ihl;
  nat.FixOutboundSource(bad_ihl, V4(kSecondary));
  EXPECT_EQ(bad_ihl, before);
  EXPECT_FALSE(nat::IPv4L4Ports(bad_ihl));

  // One byte short of the smallest IPv4 header.
  Bytes short_packet(19, 0x45);
  nat.FixOutboundSource(short_packet, V4(kSecondary));
  EXPECT_EQ(short_packet, Bytes(19, 0x45));

  // A well-formed reply whose port 1234 was never seen going out keeps its destination.
  Bytes unknown = IPv4(kServer, kSecondary, 6, Transport(6, kServer, kSecondary, 443, 1234));
  before = unknown;
  nat.FixInboundDest(unknown, V4(kPrimary));
  EXPECT_EQ(unknown, before);
}

TEST(ExitNodeNATTest, FragmentsChangeOnlyAddressAndHeaderChecksum) {
  ExitNodeNAT nat;
  // The first fragment carries the UDP header (more fragments set); the second is
  // payload only, which must stay byte for byte.
  Bytes first = IPv4(kPrimary, kServer, 17, Transport(17, kPrimary, kServer, 40000, 53), 77, 0x2000);
  // Eight bytes, as long as a UDP header. If they were taken for one, 0x77 0x88 would be adjusted
  // as its checksum and the comparison below would fail.
  Bytes later_payload{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  Bytes later = IPv4(kPrimary, kServer, 17, later_payload, 77, 0x0002);
  nat.FixOutboundSource(first, V4(kSecondary));
  nat.FixOutboundSource(later, V4(kSecondary));
  EXPECT_EQ(Address::FromBytes(std::span(later).subspan(12, 4)), A(kSecondary));
  EXPECT_EQ(Bytes(later.begin() + 20, later.end()), later_payload);
  EXPECT_EQ(netstack::Checksum(std::span(later).first(20)), 0);
  EXPECT_EQ(netstack::Checksum(std::span(first).first(20)), 0);

  // Inbound: the later fragment of a reply follows its translated first fragment.
  Bytes reply_first = IPv4(kServer, kSecondary, 17, Transport(17, kServer, kSecondary, 53, 40000), 99, 0x2000);
  Bytes reply_later = IPv4(kServer, kSecondary, 17, later_payload, 99, 0x0002);
  // Identification 100 differs from the 99 of the translated datagram, so no first fragment
  // vouches for this one.
  Bytes stray_later = IPv4(kServer, kSecondary, 17, later_payload, 100, 0x0002);
  // The first fragment must go in before the later one, since its translation is what records the
  // datagram. Its own translation relies on the outbound flow from port 40000 above.
  nat.FixInboundDest(reply_first, V4(kPrimary));
  nat.FixInboundDest(reply_later, V4(kPrimary));
  nat.FixInboundDest(stray_later, V4(kPrimary));
  EXPECT_EQ(Address::FromBytes(std::span(reply_first).subspan(16, 4)), A(kPrimary));
  EXPECT_EQ(Address::FromBytes(std::span(reply_later).subspan(16, 4)), A(kPrimary));
  EXPECT_EQ(Bytes(reply_later.begin() + 20, reply_later.end()), later_payload);
  EXPECT_EQ(netstack::Checksum(std::span(reply_later).first(20)), 0);
  EXPECT_EQ(Address::FromBytes(std::span(stray_later).subspan(16, 4)), A(kSecondary));
}

TEST(ExitNodeNATTest, EntriesLive300SecondsAndAreWrittenAtMostOncePerSecond) {
  FakeClock clock;
  ExitNodeNAT nat(clock.Options());
  auto out = [&] {
    Bytes p = IPv4(kPrimary, kServer, 6, Transport(6, kPrimary, kServer, 40000, 443));
    nat.FixOutboundSource(p, V4(kSecondary));
  };
  auto reply_translated = [&] {
    Bytes p = IPv4(kServer, kSecondary, 6, Transport(6, kServer, kSecondary, 443, 40000));
    nat.FixInboundDest(p, V4(kPrimary));
    return Address::FromBytes(std::span(p).subspan(16, 4)) == A(kPrimary);
  };
  out();
  clock.now += 500ms;
  // Had this packet renewed the entry, it would be only 299.6 s old at the reply below, and the
  // reply would still be translated.
  out();  // younger than 1 s: not written again
  clock.now += 299s + 600ms;  // 300.1 s after the first write
  EXPECT_FALSE(reply_translated());
  EXPECT_EQ(nat.EntriesForTest(), 0u);  // the expired entry is gone
  // Starts the flow afresh, as the failed lookup removed its entry.
  out();
  EXPECT_TRUE(reply_translated());

  // A reply refreshes the entry, so traffic in either direction keeps it.
  clock.now += 200s;
  EXPECT_TRUE(reply_translated());
  // Now 400 s after the last outbound packet but 200 s after the previous reply, so this only
  // passes if replies renew the entry.
  clock.now += 200s;
  EXPECT_TRUE(reply_translated());

  // A new flow prunes entries that ran out.
  clock.now += 301s;
  Bytes other = IPv4(kPrimary, kServer, 17, Transport(17, kPrimary, kServer, 5000, 53));
  nat.FixOutboundSource(other, V4(kSecondary));
  EXPECT_EQ(nat.EntriesForTest(), 1u);
}

TEST(ExitNodeNATTest, ChecksumAdjustMatchesRecomputation) {
  Bytes header = IPv4("10.1.2.3", "10.4.5.6", 6, {});
  uint16_t stored = BE16(header, 10);
  IPv4Bytes fresh = V4("192.168.100.200");
  // Must run before the new address is copied in, because the adjustment needs the old bytes that
  // it takes out of the sum.
  uint16_t adjusted = nat::ChecksumAdjust(stored, std::span(header).subspan(12, 4), fresh);
  std::copy(fresh.begin(), fresh.end(), header.begin() + 12);
  // The full recomputation needs the checksum field at zero, otherwise the stored value would be
  // summed as well.
  header[10] = header[11] = 0;
  EXPECT_EQ(adjusted, netstack::Checksum(std::span(header).first(20)));
}

}  // namespace
}  // namespace korvel::engine::device
