/*
 * Turns raw bytes into checked views of IP, UDP and ICMP echo packets, and builds such packets for
 * sending. Parsing goes in two steps: ParseIPPacket validates the IP header and cuts the payload
 * to its stated length, then ParseUDP or ParseICMPv4Echo works on that result. Parsed payloads are
 * spans into the caller's buffer, which must outlive them. For sending, EncodeUDPHeader computes
 * the header first, and EncodeIPPackets then joins it to the payload and fragments where IPv4
 * needs it.
 */
#include "lib/netstack/packet.h"

#include <algorithm>
#include <cerrno>

#include "lib/netstack/checksum.h"

namespace korvel::netstack {
namespace {

constexpr uint8_t kDefaultTTL = 64;
constexpr uint16_t kMoreFragments = 0x2000;
constexpr uint16_t kFragmentOffsetMask = 0x1fff;

std::optional<IPPacket> ParseIPv4(std::span<const uint8_t> b) {
  if (b.size() < kIPv4MinimumHeaderSize) return std::nullopt;
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, and the largest value, 15,
  // gives 60.
  size_t header_len = static_cast<size_t>(b[0] & 0x0f) * 4;
  if (header_len < kIPv4MinimumHeaderSize || header_len > b.size()) return std::nullopt;
  size_t total = ReadBE16(b, 2);
  if (total < header_len || total > b.size()) return std::nullopt;
  // Summed over the header with its stored checksum included, an intact header comes out as 0.
  if (Checksum(b.first(header_len)) != 0) return std::nullopt;
  IPPacket p;
  p.version = 4;
  p.source = Address::FromBytes(b.subspan(12, 4));
  p.destination = Address::FromBytes(b.subspan(16, 4));
  p.protocol = b[9];
  uint16_t flags = ReadBE16(b, 6);
  // The don't-fragment bit, 0x4000, lies outside both masks, so a packet with only that bit set is
  // not a fragment.
  p.fragment = (flags & kMoreFragments) != 0 || (flags & kFragmentOffsetMask) != 0;
  p.header = b.first(header_len);
  // Bytes past the stated total, such as link padding, are left out of the payload.
  p.payload = b.subspan(header_len, total - header_len);
  return p;
}

std::optional<IPPacket> ParseIPv6(std::span<const uint8_t> b) {
  if (b.size() < kIPv6HeaderSize) return std::nullopt;
  size_t payload_len = ReadBE16(b, 4);
  if (kIPv6HeaderSize + payload_len > b.size()) return std::nullopt;
  IPPacket p;
  p.version = 6;
  p.source = Address::FromBytes(b.subspan(8, 16));
  p.destination = Address::FromBytes(b.subspan(24, 16));
  p.protocol = b[6];
  p.header = b.first(kIPv6HeaderSize);
  p.payload = b.subspan(kIPv6HeaderSize, payload_len);
  return p;
}

}  // namespace

std::optional<IPPacket> ParseIPPacket(std::span<const uint8_t> packet) {
  if (packet.empty()) return std::nullopt;
  switch (packet[0] >> 4) {
    case 4:
      return ParseIPv4(packet);
    case 6:
      return ParseIPv6(packet);
    default:
      return std::nullopt;
  }
}

std::optional<UDPDatagram> ParseUDP(const IPPacket& packet) {
  if (packet.protocol != kProtocolUDP || packet.fragment) return std::nullopt;
  auto b = packet.payload;
  if (b.size() < kUDPHeaderSize) return std::nullopt;
  size_t length = ReadBE16(b, 4);
  if (length < kUDPHeaderSize || length > b.size()) return std::nullopt;
  // Cut before summing, so that bytes after the stated UDP length reach neither the checksum nor
  // the payload.
  b = b.first(length);
  uint16_t stored = ReadBE16(b, 6);
  // Over IPv4 a stored zero skips the check; over IPv6 it is summed like any other value.
  if (stored != 0 || packet.version == 6) {
    uint32_t sum = PseudoHeaderSum(packet.source, packet.destination, kProtocolUDP,
                                   static_cast<uint32_t>(length));
    if (ChecksumFinish(ChecksumAdd(sum, b)) != 0) return std::nullopt;
  }
  return UDPDatagram{ReadBE16(b, 0), ReadBE16(b, 2), b.subspan(kUDPHeaderSize)};
}

std::optional<ICMPEcho> ParseICMPv4Echo(const IPPacket& packet) {
  if (packet.version != 4 || packet.protocol != kProtocolICMP || packet.fragment) return std::nullopt;
  auto b = packet.payload;
  if (b.size() < kICMPEchoHeaderSize) return std::nullopt;
  if (b[0] != kICMPEchoRequest && b[0] != kICMPEchoReply) return std::nullopt;
  if (b[1] != 0 || Checksum(b) != 0) return std::nullopt;
  return ICMPEcho{b[0], ReadBE16(b, 4), ReadBE16(b, 6), b};
}

std::array<uint8_t, kUDPHeaderSize> EncodeUDPHeader(const Address& source, uint16_t source_port,
                                                    const Address& destination,
                                                    uint16_t destination_port,
                                                    std::span<const uint8_t> payload) {
  std::array<uint8_t, kUDPHeaderSize> h{};
  auto length = static_cast<uint32_t>(kUDPHeaderSize + payload.size());
  WriteBE16(h, 0, source_port);
  WriteBE16(h, 2, destination_port);
  WriteBE16(h, 4, static_cast<uint16_t>(length));
  // The checksum field in h is still zero here, as the calculation requires, so it must be written
  // last.
  uint32_t sum = PseudoHeaderSum(source, destination, kProtocolUDP, length);
  sum = ChecksumAdd(sum, h);
  sum = ChecksumAdd(sum, payload);
  uint16_t checksum = ChecksumFinish(sum);
  // RFC 768: a computed zero is sent as all ones, zero meaning "no checksum".
  WriteBE16(h, 6, checksum == 0 ? 0xffff : checksum);
  return h;
}

Result<std::vector<std::vector<uint8_t>>> EncodeIPPackets(const Address& source,
                                                          const Address& destination,
                                                          uint8_t protocol, uint16_t ident,
                                                          std::span<const uint8_t> transport_header,
                                                          std::span<const uint8_t> payload,
                                                          size_t mtu) {
  // The transport header and payload as one logical run, copied piecewise.
  size_t total = transport_header.size() + payload.size();
  // Copies count bytes from position from of that run. With an 8-byte header, position 7 is the
  // last header byte and position 8 is payload[0], so a fragment may begin or end on either side
  // of the join.
  auto copy_range = [&](size_t from, size_t count, uint8_t* out) {
    for (size_t i = 0; i < count; ++i) {
      size_t at = from + i;
      out[i] = at < transport_header.size() ? transport_header[at]
                                            : payload[at - transport_header.size()];
    }
  };
  std::vector<std::vector<uint8_t>> packets;
  // The source alone selects the family, so the destination must belong to the same one.
  if (source.Is6()) {
    if (kIPv6HeaderSize + total > mtu || total > 0xffff) return Fail(ErrnoError(EMSGSIZE));
    std::vector<uint8_t> p(kIPv6HeaderSize + total);
    p[0] = 0x60;
    WriteBE16(p, 4, static_cast<uint16_t>(total));
    p[6] = protocol;
    p[7] = kDefaultTTL;
    std::copy(source.Bytes().begin(), source.Bytes().end(), p.begin() + 8);
    std::copy(destination.Bytes().begin(), destination.Bytes().end(), p.begin() + 24);
    copy_range(0, total, p.data() + kIPv6HeaderSize);
    packets.push_back(std::move(p));
    return packets;
  }
  // Below an mtu of 28 there is no room for the header and one 8-byte unit; per_fragment would
  // become 0 and the loop would not advance.
  if (kIPv4MinimumHeaderSize + total > 0xffff || mtu < kIPv4MinimumHeaderSize + 8) {
    return Fail(ErrnoError(EMSGSIZE));
  }
  // Every fragment but the last carries a multiple of 8 bytes (RFC 791).
  size_t per_fragment = (mtu - kIPv4MinimumHeaderSize) / 8 * 8;
  // A packet that fits is not subject to the rounding. With mtu 1419 the rounded size is 1392, yet
  // a total of 1399 fills exactly one packet and must not be split.
  if (kIPv4MinimumHeaderSize + total <= mtu) per_fragment = total;
  size_t offset = 0;
  // The body runs once even for a total of 0, which yields a single packet with only a header.
  do {
    size_t chunk = std::min(per_fragment, total - offset);
    bool more = offset + chunk < total;
    std::vector<uint8_t> p(kIPv4MinimumHeaderSize + chunk);
    p[0] = 0x45;
    WriteBE16(p, 2, static_cast<uint16_t>(p.size()));
    WriteBE16(p, 4, ident);
    // The offset is stored in units of 8 bytes. A total of 3008 with mtu 1420 gives chunks of
    // 1400, 1400 and 208 at offsets 0, 1400 and 2800, stored as 0, 175 and 350, the first two with
    // the more-fragments bit.
    WriteBE16(p, 6, static_cast<uint16_t>((more ? kMoreFragments : 0) | (offset / 8)));
    p[8] = kDefaultTTL;
    p[9] = protocol;
    std::copy(source.Bytes().begin(), source.Bytes().end(), p.begin() + 12);
    std::copy(destination.Bytes().begin(), destination.Bytes().end(), p.begin() + 16);
    // Comes after the other header fields are set, while bytes 10 and 11 are still zero; a field
    // changed later would invalidate it.
    WriteBE16(p, 10, Checksum(std::span<const uint8_t>(p).first(kIPv4MinimumHeaderSize)));
    copy_range(offset, chunk, p.data() + kIPv4MinimumHeaderSize);
    packets.push_back(std::move(p));
    offset += chunk;
  } while (offset < total);
  return packets;
}

}  // namespace korvel::netstack
