// Obfuscation of WireGuard datagrams on the wire.
//
// Every WireGuard message (type 1-4 in byte 0, bytes 1-3 zero, at least 16
// bytes) leaves with its first block SM4-encrypted under the shared key, so the
// well-known headers cannot be recognised. Handshake initiations and responses
// (types 1 and 2) also get 16-47 bytes of random padding, and types 1-3 have
// the rest XORed with an SM4 counter-mode stream that starts at the encrypted
// first block. Transport data (type 4) is already encrypted by WireGuard and
// keeps its size, so bulk traffic costs one block operation.
//
// Anything else passes unchanged, and a received datagram that does not
// decrypt to a WireGuard header is handed on as it came. The functions keep no
// state and may run on any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/internal/obfs/sm4.h"

namespace korvel::engine::internal::obfs {

// The datagram to send for one outgoing message: the message itself (the very
// same bytes, not copied) when it is not a WireGuard message, otherwise its
// obfuscated form written into out (resized to fit). The message is never
// modified; out may be reused from call to call.
std::span<const uint8_t> Obfuscate(const SM4Cipher& cipher, std::span<const uint8_t> message,
                                   std::vector<uint8_t>& out);

// True when the datagram's first block decrypts to a WireGuard header. The
// buffer is not modified.
bool IsObfuscated(const SM4Cipher& cipher, std::span<const uint8_t> datagram);

// Restores an obfuscated datagram in place and returns its new length; a
// datagram that does not decrypt to a WireGuard header is left as it is and its
// length returned. A handshake whose padding does not check out keeps its full
// received length, so WireGuard rejects it by its own size rules.
size_t Deobfuscate(const SM4Cipher& cipher, std::span<uint8_t> datagram);

}  // namespace korvel::engine::internal::obfs
