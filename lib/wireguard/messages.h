// WireGuard's four message layouts and their little-endian fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace korvel::wireguard {

inline constexpr uint32_t kMessageInitiation = 1;
inline constexpr uint32_t kMessageResponse = 2;
inline constexpr uint32_t kMessageCookieReply = 3;
inline constexpr uint32_t kMessageTransport = 4;

// Each size is the last field's offset plus its length: 132 + 16 for an initiation, 76 + 16 for a
// response.
inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kTransportHeaderSize = 16;
inline constexpr size_t kTransportMinSize = kTransportHeaderSize + 16;  // a keepalive
inline constexpr size_t kPaddingMultiple = 16;

// Field offsets.
namespace initiation {
// Encrypted fields include a 16-byte tag: the static key takes 32 + 16 bytes, from 40 to 88, and
// the timestamp 12 + 16, from 88 to 116.
inline constexpr size_t kSender = 4, kEphemeral = 8, kStatic = 40, kTimestamp = 88, kMac1 = 116, kMac2 = 132;
}
namespace response {
inline constexpr size_t kSender = 4, kReceiver = 8, kEphemeral = 12, kEmpty = 44, kMac1 = 60, kMac2 = 76;
}
namespace cookie_reply {
// The nonce takes 24 bytes, and the cookie 16 plus a 16-byte tag, which ends at 64.
inline constexpr size_t kReceiver = 4, kNonce = 8, kCookie = 32;
}
namespace transport {
inline constexpr size_t kReceiver = 4, kCounter = 8, kContent = 16;
}

inline uint32_t LoadLE32(const uint8_t* p) {
  // Bytes are widened before the shift, and p needs no alignment. The caller makes sure that four
  // bytes are there.
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint64_t LoadLE64(const uint8_t* p) { return uint64_t{LoadLE32(p)} | uint64_t{LoadLE32(p + 4)} << 32; }
inline void StoreLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void StoreLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// The message type, or 0 for a datagram too short to have one. The three
// reserved bytes must be zero.
inline uint32_t MessageType(std::span<const uint8_t> datagram) {
  // The reserved bytes are read as part of the number, so 01 00 00 01 gives 0x01000001, which
  // matches no type.
  return datagram.size() < 4 ? 0 : LoadLE32(datagram.data());
}

}  // namespace korvel::wireguard
