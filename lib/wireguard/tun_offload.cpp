#include "lib/wireguard/tun_offload.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <tuple>

#include "lib/netstack/checksum.h"
#include "lib/netstack/packet.h"

namespace korvel::wireguard::offload {
namespace {

constexpr uint8_t kProtoTcp = netstack::kProtocolTCP;
constexpr uint8_t kProtoUdp = netstack::kProtocolUDP;
constexpr uint8_t kTcpFin = 0x01, kTcpPsh = 0x08, kTcpAck = 0x10, kTcpCwr = 0x80;
constexpr size_t kTcpChecksum = 16, kUdpChecksum = 6;
// An IPv4 total length and an IPv6 payload length are 16-bit fields.
constexpr size_t kMaxIpLength = 65535;
// The kernel's own GRO limit per super-packet (MAX_SKB_FRAGS-ish).
constexpr size_t kMaxJoined = 64;

uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Load32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
void Store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

uint16_t Fold(uint32_t sum) { return static_cast<uint16_t>(~netstack::ChecksumFinish(sum)); }

// The pseudo-header sum of the TCP/UDP part of an IP packet whose transport
// header and data are length bytes.
uint32_t PseudoSum(std::span<const uint8_t> packet, uint8_t protocol, size_t length) {
  const bool v6 = packet[0] >> 4 == 6;
  uint32_t sum = netstack::ChecksumAdd(0, v6 ? packet.subspan(8, 32) : packet.subspan(12, 8));
  const uint8_t tail[4] = {0, protocol, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  return netstack::ChecksumAdd(sum, tail);
}

void FillIPv4HeaderChecksum(std::span<uint8_t> packet, size_t header_length) {
  Store16(&packet[10], 0);
  Store16(&packet[10], netstack::Checksum(packet.first(header_length)));
}

}  // namespace

VirtioNetHdr VirtioNetHdr::Decode(std::span<const uint8_t, kVirtioNetHdrSize> bytes) {
  VirtioNetHdr hdr;
  hdr.flags = bytes[0];
  hdr.gso_type = bytes[1];
  std::memcpy(&hdr.hdr_len, &bytes[2], 2);
  std::memcpy(&hdr.gso_size, &bytes[4], 2);
  std::memcpy(&hdr.csum_start, &bytes[6], 2);
  std::memcpy(&hdr.csum_offset, &bytes[8], 2);
  return hdr;
}

void VirtioNetHdr::Encode(std::span<uint8_t, kVirtioNetHdrSize> bytes) const {
  bytes[0] = flags;
  bytes[1] = gso_type;
  std::memcpy(&bytes[2], &hdr_len, 2);
  std::memcpy(&bytes[4], &gso_size, 2);
  std::memcpy(&bytes[6], &csum_start, 2);
  std::memcpy(&bytes[8], &csum_offset, 2);
}

Result<Segments> Segments::Parse(std::span<const uint8_t> frame) {
  if (frame.size() < kVirtioNetHdrSize) return Failf("bad GSO frame: {} bytes", frame.size());
  Segments s;
  s.hdr_ = VirtioNetHdr::Decode(frame.first<kVirtioNetHdrSize>());
  s.packet_ = frame.subspan(kVirtioNetHdrSize);
  const size_t size = s.packet_.size();
  const uint8_t gso = s.hdr_.gso_type & ~kGsoEcn;
  if (gso == kGsoNone) {
    if ((s.hdr_.flags & kNeedsCsum) && size_t{s.hdr_.csum_start} + s.hdr_.csum_offset + 2 > size) {
      return Failf("bad GSO frame: checksum at {}+{} of {} bytes", s.hdr_.csum_start, s.hdr_.csum_offset, size);
    }
    return s;
  }
  if (gso != kGsoTcpV4 && gso != kGsoTcpV6 && gso != kGsoUdpL4) return Failf("bad GSO frame: type {}", gso);
  if (size < 20) return Failf("bad GSO frame: {} bytes", size);
  const int version = s.packet_[0] >> 4;
  if ((gso == kGsoTcpV4 && version != 4) || (gso == kGsoTcpV6 && version != 6) || (version != 4 && version != 6)) {
    return Failf("bad GSO frame: IP version {} for type {}", version, gso);
  }
  // A frame cut short (or padded) would split into packets of wrong data
  // with good checksums.
  const size_t ip_length = version == 4 ? Load16(&s.packet_[2]) : size_t{Load16(&s.packet_[4])} + 40;
  if (ip_length != size) return Failf("bad GSO frame: IP length {} of {} bytes", ip_length, size);
  const size_t ip_header = version == 4 ? static_cast<size_t>(s.packet_[0] & 0x0f) * 4 : 40;
  s.l4_ = s.hdr_.csum_start;
  if (ip_header < 20 || s.l4_ < ip_header || (version == 4 && s.l4_ != ip_header)) {
    return Failf("bad GSO frame: transport header at {}", s.l4_);
  }
  if (gso == kGsoUdpL4) {
    s.headers_ = s.l4_ + 8;
  } else {
    if (s.l4_ + 20 > size) return Failf("bad GSO frame: {} bytes", size);
    const size_t tcp_header = static_cast<size_t>(s.packet_[s.l4_ + 12] >> 4) * 4;
    if (tcp_header < 20) return Failf("bad GSO frame: TCP header of {} bytes", tcp_header);
    s.headers_ = s.l4_ + tcp_header;
  }
  if (s.headers_ > size) return Failf("bad GSO frame: {} bytes", size);
  if (s.hdr_.gso_size == 0) return Failf("bad GSO frame: segment size 0");
  s.segment_ = s.hdr_.gso_size;
  const size_t payload = size - s.headers_;
  s.count_ = std::max<size_t>(1, (payload + s.segment_ - 1) / s.segment_);
  // The sums of the header words every packet shares; Write adds the words
  // that differ per packet (lengths, IPv4 ID, TCP sequence and flags).
  const std::span<const uint8_t> p = s.packet_;
  if (version == 4) {
    s.ip_sum_ = netstack::ChecksumAdd(netstack::ChecksumAdd(0, p.first(2)), p.subspan(6, 4));
    s.ip_sum_ = netstack::ChecksumAdd(s.ip_sum_, p.subspan(12, ip_header - 12));
  }
  const uint8_t protocol = gso == kGsoUdpL4 ? kProtoUdp : kProtoTcp;
  const uint8_t pseudo_protocol[2] = {0, protocol};
  uint32_t sum = netstack::ChecksumAdd(0, version == 6 ? p.subspan(8, 32) : p.subspan(12, 8));
  sum = netstack::ChecksumAdd(sum, pseudo_protocol);
  sum = netstack::ChecksumAdd(sum, p.subspan(s.l4_, 4));  // ports
  if (protocol == kProtoTcp) {
    sum = netstack::ChecksumAdd(sum, p.subspan(s.l4_ + 8, 4));   // acknowledgement
    sum = netstack::ChecksumAdd(sum, p.subspan(s.l4_ + 14, 2));  // window
    sum = netstack::ChecksumAdd(sum, p.subspan(s.l4_ + 18, s.headers_ - s.l4_ - 18));
  }
  s.transport_sum_ = sum;
  return s;
}

size_t Segments::Length(size_t index) const {
  if (segment_ == 0) return packet_.size();
  const size_t payload = packet_.size() - headers_;
  return headers_ + std::min(segment_, payload - std::min(payload, index * segment_));
}

// Checksums are summed from the frame and from values, never from out: out is
// a recycled buffer whose lines the copy is still filling, and reading back
// bytes just written in pieces stalls until they land.
size_t Segments::Write(size_t index, std::span<uint8_t> out) const {
  const size_t length = Length(index);
  if (segment_ == 0) {
    std::memcpy(out.data(), packet_.data(), length);
    if (hdr_.flags & kNeedsCsum) {
      // The field holds the pseudo-header sum; summing it with the rest
      // completes the checksum.
      const size_t start = hdr_.csum_start;
      uint16_t sum = netstack::Checksum(packet_.subspan(start));
      if (hdr_.csum_offset == kUdpChecksum && sum == 0) sum = 0xffff;
      Store16(&out[start + hdr_.csum_offset], sum);
    }
    return length;
  }
  const std::span<const uint8_t> payload = packet_.subspan(headers_ + index * segment_, length - headers_);
  std::memcpy(out.data(), packet_.data(), headers_);
  std::memcpy(out.data() + headers_, payload.data(), payload.size());
  if (packet_[0] >> 4 == 4) {
    const auto id = static_cast<uint16_t>(Load16(&packet_[4]) + index);
    Store16(&out[2], static_cast<uint16_t>(length));
    Store16(&out[4], id);
    Store16(&out[10], netstack::ChecksumFinish(ip_sum_ + static_cast<uint32_t>(length) + id));
  } else {
    Store16(&out[4], static_cast<uint16_t>(length - 40));
  }
  const auto transport_length = static_cast<uint32_t>(length - l4_);
  const uint32_t sum = netstack::ChecksumAdd(transport_sum_ + transport_length, payload);
  if ((hdr_.gso_type & ~kGsoEcn) == kGsoUdpL4) {
    Store16(&out[l4_ + 4], static_cast<uint16_t>(transport_length));
    uint16_t checksum = netstack::ChecksumFinish(sum + transport_length);
    // RFC 768: a computed zero goes out as all ones; zero means "no checksum".
    if (checksum == 0) checksum = 0xffff;
    Store16(&out[l4_ + kUdpChecksum], checksum);
    return length;
  }
  const uint32_t seq = Load32(&packet_[l4_ + 4]) + static_cast<uint32_t>(index * segment_);
  uint8_t flags = packet_[l4_ + 13];
  if (index + 1 < count_) flags &= static_cast<uint8_t>(~(kTcpFin | kTcpPsh));
  if (index > 0) flags &= static_cast<uint8_t>(~kTcpCwr);
  const uint32_t offset_and_flags = uint32_t{packet_[l4_ + 12]} << 8 | flags;
  Store32(&out[l4_ + 4], seq);
  out[l4_ + 13] = flags;
  Store16(&out[l4_ + kTcpChecksum], netstack::ChecksumFinish(sum + (seq >> 16) + (seq & 0xffff) + offset_and_flags));
  return length;
}

namespace {

// What Coalesce needs to know of one packet it may join.
struct Candidate {
  uint8_t protocol = 0;
  size_t l4 = 0;
  size_t headers = 0;  // IP and transport header bytes
  size_t payload = 0;
  uint32_t seq = 0;
  bool psh = false;
};

// Fields that must agree for packets to be one flow whose headers can be
// repeated by the kernel: addresses, ports, protocol, and for TCP the header
// length and acknowledgement; the IP fields that do not change per packet.
using Identity = std::array<uint8_t, 48>;
using FlowKey = std::tuple<Identity, uint8_t, uint32_t, uint32_t>;

// Appends bytes to the identity being built at *used.
void Add(Identity& identity, size_t& used, std::span<const uint8_t> bytes) {
  std::memcpy(identity.data() + used, bytes.data(), bytes.size());
  used += bytes.size();
}

// The TCP fields the kernel repeats from the head on every segment it cuts
// must be the packet's own, as its GRO requires: data offset and reserved
// bits, window, urgent pointer and the options (of the same length: the flow
// key holds the header length). Otherwise the packet would come out changed.
bool SameRepeatedTcpFields(std::span<const uint8_t> head, std::span<const uint8_t> packet, size_t l4) {
  const size_t options = std::min<size_t>(static_cast<size_t>(packet[l4 + 12] >> 4) * 4, 60) - 20;
  return head[l4 + 12] == packet[l4 + 12] && std::memcmp(&head[l4 + 14], &packet[l4 + 14], 2) == 0 &&
         std::memcmp(&head[l4 + 18], &packet[l4 + 18], 2) == 0 &&
         std::memcmp(head.data() + l4 + 20, packet.data() + l4 + 20, options) == 0;
}

bool ChecksumValid(std::span<const uint8_t> packet, const Candidate& c) {
  return netstack::ChecksumFinish(
             netstack::ChecksumAdd(PseudoSum(packet, c.protocol, packet.size() - c.l4), packet.subspan(c.l4))) == 0;
}

// The packet's join data, or nullopt when it goes out alone; key is set
// whenever the packet belongs to a TCP or UDP flow.
std::optional<Candidate> Classify(std::span<const uint8_t> packet, CoalesceOptions options,
                                  std::optional<FlowKey>& key) {
  key.reset();
  if (packet.size() < 20) return std::nullopt;
  Candidate c;
  Identity identity{};
  size_t used = 0;
  const int version = packet[0] >> 4;
  if (version == 4) {
    const size_t ihl = static_cast<size_t>(packet[0] & 0x0f) * 4;
    if (ihl < 20 || ihl > packet.size()) return std::nullopt;
    c.protocol = packet[9];
    c.l4 = ihl;
    const bool fragment = (Load16(&packet[6]) & 0x3fff) != 0;
    if (fragment || (c.protocol != kProtoTcp && c.protocol != kProtoUdp) || packet.size() < ihl + 8) {
      return std::nullopt;
    }
    // Addresses, TOS, TTL and the DF bit.
    const uint8_t fields[3] = {packet[1], packet[8], static_cast<uint8_t>(packet[6] & 0x40)};
    Add(identity, used, packet.subspan(12, 8));
    Add(identity, used, fields);
    if (ihl != 20 || Load16(&packet[2]) != packet.size()) return std::nullopt;
  } else if (version == 6) {
    if (packet.size() < 48) return std::nullopt;
    c.protocol = packet[6];
    c.l4 = 40;
    if (c.protocol != kProtoTcp && c.protocol != kProtoUdp) return std::nullopt;
    // Addresses, traffic class, flow label and hop limit.
    Add(identity, used, packet.subspan(8, 32));
    Add(identity, used, packet.first(4));
    Add(identity, used, packet.subspan(7, 1));
    if (size_t{Load16(&packet[4])} + 40 != packet.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  const uint8_t* l4 = packet.data() + c.l4;
  Add(identity, used, {l4, 4});  // ports
  uint32_t ack = 0;
  uint32_t header_length = 8;
  if (c.protocol == kProtoTcp) {
    if (packet.size() < c.l4 + 20) return std::nullopt;
    header_length = static_cast<uint32_t>(l4[12] >> 4) * 4;
    ack = Load32(l4 + 8);
  }
  key = FlowKey{identity, c.protocol, ack, header_length};
  // UDP is written packet by packet: joined UDP frames measured slower, the
  // kernel cutting them again for a socket without UDP_GRO.
  if (c.protocol != kProtoTcp || !options.tcp) return std::nullopt;
  c.headers = c.l4 + header_length;
  if (header_length < 20 || c.headers >= packet.size()) return std::nullopt;
  c.payload = packet.size() - c.headers;
  const uint8_t flags = l4[13];
  if ((flags & ~kTcpPsh) != kTcpAck) return std::nullopt;
  c.psh = flags & kTcpPsh;
  c.seq = Load32(l4 + 4);
  if (!ChecksumValid(packet, c)) return std::nullopt;
  return c;
}

struct Group {
  size_t frame = 0;  // index into the planned frames
  Candidate head;
  size_t total = 0;  // bytes of the joined packet
  uint32_t next_seq = 0;
  bool closed = false;
};

}  // namespace

std::vector<WriteFrame> Coalesce(std::span<const std::span<const uint8_t>> packets, CoalesceOptions options) {
  std::vector<WriteFrame> frames;
  frames.reserve(packets.size());
  std::map<FlowKey, Group> open;
  std::vector<Group> joined;  // groups of more than one packet, to finish
  auto finish = [&](const Group& g) {
    if (frames[g.frame].packets.size() > 1) joined.push_back(g);
  };
  for (size_t i = 0; i < packets.size(); ++i) {
    std::span<const uint8_t> packet = packets[i];
    std::optional<FlowKey> key;
    std::optional<Candidate> c = Classify(packet, options, key);
    if (!key) {
      // Not of any flow we join; it cannot overtake a joined packet either way.
      frames.push_back({{}, {i}});
      continue;
    }
    auto it = open.find(*key);
    if (c && it != open.end()) {
      Group& g = it->second;
      const std::span<const uint8_t> head = packets[frames[g.frame].packets.front()];
      const size_t limit = packet[0] >> 4 == 4 ? kMaxIpLength : kMaxIpLength + 40;
      const bool fits = !g.closed && c->payload <= g.head.payload && g.total + c->payload <= limit &&
                        frames[g.frame].packets.size() < kMaxJoined &&
                        c->seq == g.next_seq && SameRepeatedTcpFields(head, packet, c->l4);
      if (fits) {
        frames[g.frame].packets.push_back(i);
        g.total += c->payload;
        g.next_seq += static_cast<uint32_t>(c->payload);
        g.head.psh = g.head.psh || c->psh;
        g.closed = c->payload < g.head.payload || c->psh;
        continue;
      }
    }
    if (it != open.end()) {
      finish(it->second);
      open.erase(it);
    }
    frames.push_back({{}, {i}});
    if (c) {
      Group g{frames.size() - 1, *c, packet.size(), c->seq + static_cast<uint32_t>(c->payload), c->psh};
      open.emplace(std::move(*key), g);
    }
  }
  for (auto& [key, g] : open) finish(g);
  for (const Group& g : joined) {
    WriteFrame& frame = frames[g.frame];
    // The kernel reads the lengths of the whole from the frame's own copy of
    // the head's headers; the packets stay as they are.
    std::memcpy(frame.headers.data(), packets[frame.packets.front()].data(), g.head.headers);
    const std::span<uint8_t> head(frame.headers.data(), g.head.headers);
    const bool v4 = head[0] >> 4 == 4;
    const size_t transport_length = g.total - g.head.l4;
    if (v4) {
      Store16(&head[2], static_cast<uint16_t>(g.total));
      FillIPv4HeaderChecksum(head, g.head.l4);
    } else {
      Store16(&head[4], static_cast<uint16_t>(transport_length));
    }
    if (g.head.psh) head[g.head.l4 + 13] |= kTcpPsh;
    Store16(&head[g.head.l4 + kTcpChecksum], Fold(PseudoSum(head, kProtoTcp, transport_length)));
    frame.hdr.flags = kNeedsCsum;
    frame.hdr.gso_type = v4 ? kGsoTcpV4 : kGsoTcpV6;
    frame.hdr.hdr_len = static_cast<uint16_t>(g.head.headers);
    frame.hdr.gso_size = static_cast<uint16_t>(g.head.payload);
    frame.hdr.csum_start = static_cast<uint16_t>(g.head.l4);
    frame.hdr.csum_offset = kTcpChecksum;
  }
  return frames;
}

}  // namespace korvel::wireguard::offload
