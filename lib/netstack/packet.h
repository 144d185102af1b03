// Parsing and encoding of the IPv4, IPv6, UDP and ICMPv4 echo headers the stack speaks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/netstack/address.h"

namespace korvel::netstack {

// Network protocol numbers of a link (EtherTypes).
inline constexpr uint16_t kIPv4Protocol = 0x0800;
inline constexpr uint16_t kIPv6Protocol = 0x86DD;

// Transport protocol numbers.
inline constexpr uint8_t kProtocolICMP = 1;
inline constexpr uint8_t kProtocolTCP = 6;
inline constexpr uint8_t kProtocolUDP = 17;
inline constexpr uint8_t kProtocolICMPv6 = 58;

inline constexpr size_t kIPv4MinimumHeaderSize = 20;
inline constexpr size_t kIPv6HeaderSize = 40;
inline constexpr size_t kUDPHeaderSize = 8;
inline constexpr size_t kICMPEchoHeaderSize = 8;

inline constexpr uint8_t kICMPEchoReply = 0;
inline constexpr uint8_t kICMPEchoRequest = 8;

// A validated IP packet; the spans point into the buffer that was parsed.
struct IPPacket {
  int version = 0;
  Address source;
  Address destination;
  uint8_t protocol = 0;        // IPv6: the next header of the fixed header
  bool fragment = false;       // IPv4 only: more fragments follow or the offset is not zero
  std::span<const uint8_t> header;
  std::span<const uint8_t> payload;  // cut to the length the IP header gives
};

// An IPv4 packet with version 4, a header length of at least 5 words, consistent
// lengths and a correct header checksum, or an IPv6 packet with a consistent payload
// length (extension headers are not followed). Anything else: nullopt.
std::optional<IPPacket> ParseIPPacket(std::span<const uint8_t> packet);

struct UDPDatagram {
  uint16_t source_port = 0;
  uint16_t destination_port = 0;
  std::span<const uint8_t> payload;
};

// The UDP datagram of a parsed, unfragmented packet with a consistent length and a
// correct checksum (zero means none over IPv4; over IPv6 a checksum is required).
std::optional<UDPDatagram> ParseUDP(const IPPacket& packet);

struct ICMPEcho {
  uint8_t type = 0;  // kICMPEchoRequest or kICMPEchoReply
  uint16_t ident = 0;
  uint16_t sequence = 0;
  std::span<const uint8_t> message;  // the whole ICMP message, header included
};

// The ICMPv4 echo request or reply of a parsed, unfragmented IPv4 packet with a
// correct ICMP checksum.
std::optional<ICMPEcho> ParseICMPv4Echo(const IPPacket& packet);

// A UDP header for the payload, its checksum over the pseudo-header computed.
std::array<uint8_t, kUDPHeaderSize> EncodeUDPHeader(const Address& source, uint16_t source_port,
                                                    const Address& destination,
                                                    uint16_t destination_port,
                                                    std::span<const uint8_t> payload);

// IP packets carrying transport_header followed by payload. IPv4 is split into
// fragments of at most mtu bytes; IPv6 larger than mtu fails ("message too long").
Result<std::vector<std::vector<uint8_t>>> EncodeIPPackets(const Address& source,
                                                          const Address& destination,
                                                          uint8_t protocol, uint16_t ident,
                                                          std::span<const uint8_t> transport_header,
                                                          std::span<const uint8_t> payload,
                                                          size_t mtu);

inline uint16_t ReadBE16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}
inline void WriteBE16(std::span<uint8_t> b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

}  // namespace korvel::netstack
