/*
 * Builds IPv4 and IPv6 packets byte by byte and uses them as the reference for splitting and
 * joining. Packet makes one finished packet, Singles cuts a payload into several of them, and
 * SuperFrame wraps the same payload as one frame with a virtio-net header. The splitting tests
 * feed such frames to Segments and expect the packets Singles or Packet gives. The joining tests
 * pass packets through Coalesce, lay out the planned frame as it would be written, and split it
 * again, so the two halves also check each other. Malformed frames must fail with an error of a
 * fixed prefix.
 */
#include "lib/wireguard/tun_offload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "lib/netstack/checksum.h"

namespace korvel::wireguard::offload {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kTcp = 6, kUdp = 17;
constexpr uint8_t kAck = 0x10, kPsh = 0x08, kFin = 0x01;

// Stores the low 16 bits in network byte order and drops higher ones, so lengths and sums can be
// passed as uint32_t. The buffer must already reach at + 2 bytes.
void Put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  Put16(b, at, v >> 16);
  Put16(b, at + 2, v & 0xffff);
}

// One flow's packets as a stack without offloads sends them.
struct Flow {
  bool v6 = false;
  uint8_t proto = kTcp;
  uint32_t ack = 0x01020304;
  size_t ip_header() const { return v6 ? 40 : 20; }
  size_t l4_header() const { return proto == kTcp ? 32 : 8; }  // TCP with 12 bytes of timestamp option
  size_t headers() const { return ip_header() + l4_header(); }
};

// Starts a TCP or UDP checksum with the pseudo-header, so the addresses must already be in p: 32
// bytes from offset 8 in IPv6, 8 bytes from offset 12 in IPv4. IPv6 defines a wider length field,
// but its extra zero bytes add nothing to the sum while the length fits 16 bits, so one tail
// serves both.
uint32_t Pseudo(const Bytes& p, const Flow& f, size_t length) {
  uint32_t sum = netstack::ChecksumAdd(0, f.v6 ? std::span(p).subspan(8, 32) : std::span(p).subspan(12, 8));
  const uint8_t tail[4] = {0, f.proto, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  return netstack::ChecksumAdd(sum, tail);
}

// A packet with its payload and full checksums; total_payload sizes the
// length fields (a super-packet before segmentation sets it to the whole).
Bytes Packet(const Flow& f, std::span<const uint8_t> payload, uint32_t seq, uint16_t id, uint8_t flags) {
  // The zero fill matters: both checksum fields must count as zero while the sums over them are
  // taken.
  Bytes p(f.headers() + payload.size());
  const size_t l4 = f.ip_header();
  if (f.v6) {
    p[0] = 0x60;
    p[1] = 0x0a;  // traffic class and flow label bits
    // The IPv6 length leaves out the 40-byte IP header, whereas the IPv4 length below includes its
    // 20 bytes.
    Put16(p, 4, static_cast<uint32_t>(p.size() - 40));
    p[6] = f.proto;
    p[7] = 64;
    for (int i = 0; i < 16; ++i) p[8 + i] = static_cast<uint8_t>(0xfd + i), p[24 + i] = static_cast<uint8_t>(0x20 + i);
  } else {
    p[0] = 0x45;
    Put16(p, 2, static_cast<uint32_t>(p.size()));
    Put16(p, 4, id);
    p[6] = 0x40;  // DF
    p[8] = 64;
    p[9] = f.proto;
    const uint8_t addresses[8] = {198, 18, 0, 1, 198, 18, 0, 2};
    std::memcpy(&p[12], addresses, 8);
    // Comes after the other IPv4 fields because the sum covers all 20 header bytes.
    Put16(p, 10, netstack::Checksum(std::span(p).first(20)));
  }
  Put16(p, l4, 40000);
  Put16(p, l4 + 2, 5201);
  if (f.proto == kTcp) {
    Put32(p, l4 + 4, seq);
    Put32(p, l4 + 8, f.ack);
    // The data offset counts 32-bit words in the upper four bits: 8 words are the 32 bytes
    // l4_header() reports.
    p[l4 + 12] = 8 << 4;
    p[l4 + 13] = flags;
    Put16(p, l4 + 14, 502);
    // Two one-byte no-ops pad the 10-byte timestamp option to 12 bytes, which keeps the header a
    // multiple of four.
    const uint8_t options[12] = {1, 1, 8, 10, 0, 0, 0, 7, 0, 0, 0, 9};
    std::memcpy(&p[l4 + 20], options, 12);
  } else {
    Put16(p, l4 + 4, static_cast<uint32_t>(p.size() - l4));
  }
  std::memcpy(p.data() + f.headers(), payload.data(), payload.size());
  const size_t field = l4 + (f.proto == kTcp ? 16 : 6);
  // Runs last, over the transport header and the payload; a byte changed after this needs a new
  // sum, as SetTcpByte does.
  uint16_t sum = netstack::ChecksumFinish(netstack::ChecksumAdd(Pseudo(p, f, p.size() - l4), std::span(p).subspan(l4)));
  // In UDP a zero field means that no checksum was sent, so a computed zero goes out as its
  // equivalent 0xffff.
  if (f.proto == kUdp && sum == 0) sum = 0xffff;
  Put16(p, field, sum);
  return p;
}

// Without the i >> 8 term the pattern would repeat every 256 bytes, and data copied from a wrong
// offset could still compare equal. With it, byte 0 is seed and byte 256 is seed + 1.
Bytes Payload(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

constexpr uint16_t kMss = 1360;

// What an offloading stack hands the TUN device for the same data: one frame
// with the whole payload, a pseudo-header checksum and the segment size.
Bytes SuperFrame(const Flow& f, std::span<const uint8_t> payload, uint32_t seq, uint16_t id) {
  Bytes p = Packet(f, payload, seq, id, kAck | kPsh);
  const size_t l4 = f.ip_header();
  const size_t field = l4 + (f.proto == kTcp ? 16 : 6);
  // ChecksumFinish gives the complemented sum that Packet stores; the ~ takes the complement back,
  // since a partial checksum field holds the plain pseudo-header sum. The length is that of the
  // whole super-packet, not of one segment.
  Put16(p, field, static_cast<uint16_t>(~netstack::ChecksumFinish(Pseudo(p, f, p.size() - l4))));
  // csum_start counts from the start of the IP packet, not of the frame, and csum_offset from the
  // transport header.
  VirtioNetHdr hdr{kNeedsCsum,
                   f.proto == kUdp ? kGsoUdpL4 : (f.v6 ? kGsoTcpV6 : kGsoTcpV4),
                   static_cast<uint16_t>(f.headers()),
                   kMss,
                   static_cast<uint16_t>(l4),
                   static_cast<uint16_t>(f.proto == kTcp ? 16 : 6)};
  Bytes frame(kVirtioNetHdrSize);
  hdr.Encode(std::span<uint8_t, kVirtioNetHdrSize>(frame.data(), kVirtioNetHdrSize));
  frame.insert(frame.end(), p.begin(), p.end());
  return frame;
}

// The packets a stack without offloads sends for payload.
std::vector<Bytes> Singles(const Flow& f, std::span<const uint8_t> payload, uint32_t seq, uint16_t id) {
  std::vector<Bytes> out;
  // A 3000-byte payload gives packets of 1360, 1360 and 280 bytes with sequence numbers seq, seq +
  // 1360 and seq + 2720. Both the sequence number and the ID wrap around, and PSH is set on the
  // last packet alone. An empty payload gives no packets.
  for (size_t at = 0, i = 0; at < payload.size(); at += kMss, ++i) {
    const size_t n = std::min<size_t>(kMss, payload.size() - at);
    const bool last = at + n == payload.size();
    out.push_back(Packet(f, payload.subspan(at, n), seq + static_cast<uint32_t>(at), static_cast<uint16_t>(id + i),
                         last ? kAck | kPsh : kAck));
  }
  return out;
}

std::vector<Bytes> Split(const Bytes& frame) {
  auto segments = Segments::Parse(frame);
  EXPECT_TRUE(segments) << segments.error().What();
  std::vector<Bytes> out;
  if (!segments) return out;
  for (size_t i = 0; i < segments->Count(); ++i) {
    // The filler makes bytes that Write skips show up in the comparison. The buffer is larger than
    // a packet here, so the returned length decides where the packet ends.
    Bytes packet(9000, 0xee);
    packet.resize(segments->Write(i, packet));
    EXPECT_EQ(packet.size(), segments->Length(i));
    out.push_back(std::move(packet));
  }
  return out;
}

struct Case {
  std::string name;
  Flow flow;
};

std::vector<Case> Cases() {
  return {{"TCPv4", {false, kTcp}}, {"TCPv6", {true, kTcp}}, {"UDPv4", {false, kUdp}}, {"UDPv6", {true, kUdp}}};
}

TEST(TunOffloadTest, GsoFramesSplitIntoThePacketsOfAStackWithoutOffloads) {
  for (const Case& c : Cases()) {
    // The sizes sit around the segment boundary: 1360 bytes stay one packet, 1361 become 1360 and
    // 1, and 60000 become 44 full packets and one of 160. The start values force wraparound: ID
    // 0xfffe reaches 0 at the third packet, and sequence 0xfffff000 passes zero by the fifth.
    for (size_t length : {size_t{1}, size_t{kMss}, size_t{kMss} + 1, size_t{4} * kMss, size_t{60000}}) {
      const Bytes payload = Payload(length, static_cast<uint8_t>(length));
      std::vector<Bytes> expected = Singles(c.flow, payload, 0xfffff000, 0xfffe);
      if (c.flow.proto == kUdp) {
        // UDP segments keep no PSH; the TCP fields are absent.
        expected.clear();
        for (size_t at = 0, i = 0; at < payload.size(); at += kMss, ++i) {
          const size_t n = std::min<size_t>(kMss, payload.size() - at);
          // Packet ignores the sequence number and flags for UDP, so zeros do here.
          expected.push_back(Packet(c.flow, std::span(payload).subspan(at, n), 0, static_cast<uint16_t>(0xfffe + i), 0));
        }
      }
      EXPECT_EQ(Split(SuperFrame(c.flow, payload, 0xfffff000, 0xfffe)), expected) << c.name << " " << length;
    }
  }
}

TEST(TunOffloadTest, PartialChecksumOfASinglePacketIsCompleted) {
  for (const Case& c : Cases()) {
    const Bytes payload = Payload(300, 3);
    Bytes frame = SuperFrame(c.flow, payload, 77, 5);
    // Only the type byte changes: the header still asks for a checksum and still carries a segment
    // size, yet one packet must come out.
    frame[1] = kGsoNone;  // a single packet the kernel left to us to checksum
    EXPECT_EQ(Split(frame), std::vector<Bytes>{Packet(c.flow, payload, 77, 5, kAck | kPsh)}) << c.name;
  }
}

TEST(TunOffloadTest, MalformedFramesAreRefused) {
  const Flow tcp4;
  const Bytes good = SuperFrame(tcp4, Payload(3000, 1), 1, 1);
  struct Bad {
    std::string name;
    std::function<void(Bytes&)> spoil;
  };
  // Offsets below 10 fall in the virtio-net header: byte 1 is the type, 4 and 5 the segment size,
  // 6 and 7 csum_start. Writing 24 and 0 there moves the transport header to 24 on a little-endian
  // host, while the IPv4 header ends at 20.
  const std::vector<Bad> cases = {
      {"short header", [](Bytes& f) { f.resize(6); }},
      {"segment size zero", [](Bytes& f) { f[4] = f[5] = 0; }},
      {"unknown type", [](Bytes& f) { f[1] = 3; }},
      {"IPv6 type on IPv4", [](Bytes& f) { f[1] = kGsoTcpV6; }},
      {"transport beyond IP header", [](Bytes& f) { f[6] = 24, f[7] = 0; }},
      {"TCP header too short", [](Bytes& f) { f[kVirtioNetHdrSize + 20 + 12] = 4 << 4; }},
      {"truncated headers", [](Bytes& f) { f.resize(kVirtioNetHdrSize + 30); }},
      {"cut short", [](Bytes& f) { f.pop_back(); }},
      {"IPv6 length wrong", [](Bytes& f) {
         // Swaps in a whole IPv6 frame with one byte more than its length field counts.
         Bytes v6 = SuperFrame({true, kTcp}, Payload(3000, 1), 1, 1);
         v6.push_back(0);
         f = v6;
       }},
      {"checksum outside single packet", [](Bytes& f) { f[1] = kGsoNone, f.resize(kVirtioNetHdrSize + 30); }},
  };
  for (const Bad& bad : cases) {
    // A fresh copy for each case, so that one case's damage does not reach the next.
    Bytes frame = good;
    bad.spoil(frame);
    auto parsed = Segments::Parse(frame);
    EXPECT_FALSE(parsed) << bad.name;
    if (!parsed) {
      EXPECT_TRUE(parsed.error().What().starts_with("bad GSO frame: ")) << parsed.error().What();
    }
  }
}

// The written frame, as the kernel sees it: a packet alone, or the frame's
// headers and the data of each joined packet behind them.
Bytes FrameOf(const WriteFrame& frame, const std::vector<Bytes>& packets) {
  Bytes out(kVirtioNetHdrSize);
  frame.hdr.Encode(std::span<uint8_t, kVirtioNetHdrSize>(out.data(), kVirtioNetHdrSize));
  if (frame.packets.size() == 1) {
    const Bytes& alone = packets[frame.packets.front()];
    out.insert(out.end(), alone.begin(), alone.end());
    return out;
  }
  // hdr_len is both the size of the rewritten headers and the number of bytes skipped in each
  // packet, which works only because joined packets have headers of equal length.
  out.insert(out.end(), frame.headers.begin(), frame.headers.begin() + frame.hdr.hdr_len);
  for (size_t i : frame.packets) {
    const Bytes& p = packets[i];
    out.insert(out.end(), p.begin() + frame.hdr.hdr_len, p.end());
  }
  return out;
}

std::vector<WriteFrame> Plan(const std::vector<Bytes>& packets, CoalesceOptions options = {true}) {
  // The spans may die with this call, because a WriteFrame refers to packets by index.
  std::vector<std::span<const uint8_t>> spans(packets.begin(), packets.end());
  return Coalesce(spans, options);
}

// Sets the byte at offset `at` of the TCP header and completes the checksum again.
void SetTcpByte(Bytes& p, const Flow& f, size_t at, uint8_t value) {
  const size_t l4 = f.ip_header();
  p[l4 + at] = value;
  // The old checksum lies inside the summed range and must be zero first. The offset 16 is right
  // for TCP only.
  Put16(p, l4 + 16, 0);
  Put16(p, l4 + 16, netstack::ChecksumFinish(netstack::ChecksumAdd(Pseudo(p, f, p.size() - l4), std::span(p).subspan(l4))));
}

TEST(TunOffloadTest, PacketsOfATcpFlowJoinAndSplitBackUnchanged) {
  for (const Case& c : Cases()) {
    // Ten full segments and one of 99 bytes: eleven packets that must share one frame and come
    // back with IDs 40 to 50.
    const Bytes payload = Payload(10 * kMss + 99, 9);
    const std::vector<Bytes> singles = c.flow.proto == kTcp ? Singles(c.flow, payload, 1000, 40) : [&] {
      std::vector<Bytes> out;
      for (size_t at = 0, i = 0; at < payload.size(); at += kMss, ++i) {
        const size_t n = std::min<size_t>(kMss, payload.size() - at);
        out.push_back(Packet(c.flow, std::span(payload).subspan(at, n), 0, static_cast<uint16_t>(40 + i), 0));
      }
      return out;
    }();
    std::vector<Bytes> packets = singles;
    auto frames = Plan(packets);
    if (c.flow.proto == kUdp) {
      // UDP goes out packet by packet, untouched.
      EXPECT_EQ(frames.size(), singles.size()) << c.name;
      EXPECT_EQ(packets, singles) << c.name;
      continue;
    }
    ASSERT_EQ(frames.size(), 1u) << c.name;
    ASSERT_EQ(frames[0].packets.size(), singles.size());
    EXPECT_EQ(frames[0].hdr.gso_size, kMss);
    EXPECT_EQ(Split(FrameOf(frames[0], packets)), singles) << c.name;
  }
}

TEST(TunOffloadTest, OnlyPlainInOrderDataJoins) {
  const Flow tcp4;
  const Bytes payload = Payload(6 * kMss, 2);
  const std::vector<Bytes> flow = Singles(tcp4, payload, 500, 1);
  Flow other = tcp4;
  other.ack = 99;  // another acknowledgement: the headers differ
  // Addresses and ports equal those of tcp4; the acknowledgement and sequence number set it apart.
  const Bytes foreign = Singles(other, Payload(kMss, 4), 7, 1)[0];

  struct Scenario {
    std::string name;
    std::function<void(std::vector<Bytes>&)> change;
    CoalesceOptions options;
    std::vector<std::vector<size_t>> frames;
  };
  // Headers take 52 bytes, so byte 60 is payload: the packet looks in order and only its checksum
  // gives it away.
  auto bad_checksum = [](std::vector<Bytes>& p) { p[2][60] ^= 1; };
  auto fin = [&](std::vector<Bytes>& p) {
    // Equals packet 2 of the flow, with ID 3 and sequence 3220, but for the FIN flag.
    p[2] = Packet(tcp4, std::span(payload).subspan(2 * kMss, kMss), 500 + 2 * kMss, 3, kAck | kFin);
  };
  // A TCP header byte of packet 2 (or of packets 2 on) that the kernel would
  // copy from the head of a joined frame.
  auto tcp_byte = [&](size_t at, uint8_t value, bool from_here_on = false) {
    // at, value and from_here_on are copied because the returned function outlives this call; tcp4
    // lives as long as the test.
    return [=, &tcp4](std::vector<Bytes>& p) {
      for (size_t i = 2; i < (from_here_on ? p.size() : 3); ++i) SetTcpByte(p[i], tcp4, at, value);
    };
  };
  // The expected indices refer to the batch after the change: with packet 3 erased, index 3 is the
  // former packet 4, and a packet inserted at 2 shifts the rest up. The short packet may still
  // join as a frame's last segment. When the new window holds from packet 2 on, those packets
  // agree with each other and share the second frame.
  const std::vector<Scenario> scenarios = {
      {"one flow", [](auto&) {}, {true}, {{0, 1, 2, 3, 4, 5}}},
      {"offloads not granted", [](auto&) {}, {false}, {{0}, {1}, {2}, {3}, {4}, {5}}},
      {"wrong checksum goes alone, the flow goes on after it", bad_checksum, {true}, {{0, 1}, {2}, {3, 4, 5}}},
      {"FIN goes alone", fin, {true}, {{0, 1}, {2}, {3, 4, 5}}},
      {"sequence gap starts again", [](auto& p) { p.erase(p.begin() + 3); }, {true}, {{0, 1, 2}, {3, 4}}},
      {"short packet ends the frame",
       [&](auto& p) { p[2] = Packet(tcp4, std::span(payload).subspan(2 * kMss, 100), 500 + 2 * kMss, 3, kAck); },
       {true},
       {{0, 1, 2}, {3, 4, 5}}},
      {"flows interleaved keep their own order", [&](auto& p) { p.insert(p.begin() + 2, foreign); }, {true},
       {{0, 1, 3, 4, 5, 6}, {2}}},
      {"not IP", [](auto& p) { p.insert(p.begin() + 1, Bytes(30, 0)); }, {true}, {{0, 2, 3, 4, 5, 6}, {1}}},
      // What the kernel's GRO keeps apart: each would come out of the frame
      // with the head's value.
      {"another window", tcp_byte(15, 0x77), {true}, {{0, 1}, {2}, {3, 4, 5}}},
      {"a window that grows from here on", tcp_byte(14, 0x10, true), {true}, {{0, 1}, {2, 3, 4, 5}}},
      {"an urgent pointer", tcp_byte(19, 1), {true}, {{0, 1}, {2}, {3, 4, 5}}},
      {"a reserved bit", tcp_byte(12, 8 << 4 | 0x02), {true}, {{0, 1}, {2}, {3, 4, 5}}},
  };
  for (const Scenario& s : scenarios) {
    std::vector<Bytes> packets = flow;
    s.change(packets);
    // Taken after the change, so it shows what Coalesce was given.
    const std::vector<Bytes> before = packets;
    std::vector<std::vector<size_t>> got;
    const std::vector<WriteFrame> frames = Plan(packets, s.options);
    EXPECT_EQ(packets, before) << s.name << ": the packets stay as they came, for a write retried elsewhere";
    for (const WriteFrame& frame : frames) {
      got.push_back(frame.packets);
      if (frame.packets.size() == 1) {
        EXPECT_EQ(frame.hdr.gso_type, kGsoNone) << s.name;
        EXPECT_EQ(packets[frame.packets[0]], before[frame.packets[0]]) << s.name << ": a packet alone is untouched";
      } else {
        std::vector<Bytes> originals;
        for (size_t i : frame.packets) originals.push_back(before[i]);
        EXPECT_EQ(Split(FrameOf(frame, packets)), originals) << s.name;
      }
    }
    // Frames go out in the order of their first packets.
    std::vector<std::vector<size_t>> want = s.frames;
    // Lists compare by their first element, and no index occurs twice, so this sorts by first
    // packet.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << s.name;
  }
}

}  // namespace
}  // namespace korvel::wireguard::offload
