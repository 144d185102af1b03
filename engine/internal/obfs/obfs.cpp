#include "engine/internal/obfs/obfs.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace korvel::engine::internal::obfs {
namespace {

constexpr size_t kBlock = SM4Cipher::kBlockSize;
constexpr uint8_t kHandshakeInitiation = 1;
constexpr uint8_t kHandshakeResponse = 2;
constexpr uint8_t kTransportData = 4;
constexpr size_t kHandshakeInitiationSize = 148;
constexpr size_t kHandshakeResponseSize = 92;
constexpr size_t kMinPadding = 16;
constexpr size_t kMaxPadding = 47;

using Block = std::array<uint8_t, kBlock>;

bool HasWireGuardHeader(std::span<const uint8_t> buffer) {
  return buffer.size() >= kBlock && buffer[0] >= kHandshakeInitiation &&
         buffer[0] <= kTransportData && buffer[1] == 0 && buffer[2] == 0 && buffer[3] == 0;
}

// Only the 16-byte header block is tested after decryption.
bool IsWireGuardHeaderBlock(const Block& block) {
  return HasWireGuardHeader(std::span<const uint8_t>(block));
}

void FillRandom(std::span<uint8_t> out) {
  while (!out.empty()) {
    ssize_t n = getrandom(out.data(), out.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without the kernel's random source no padding can be made safely.
      std::fputs("obfs: getrandom failed\n", stderr);
      std::abort();
    }
    // getrandom may deliver fewer bytes than asked for, so the loop goes on with what is left.
    out = out.subspan(static_cast<size_t>(n));
  }
}

std::span<const uint8_t, kBlock> FirstBlock(std::span<const uint8_t> buffer) {
  return buffer.first<kBlock>();
}

}  // namespace

std::span<const uint8_t> Obfuscate(const SM4Cipher& cipher, std::span<const uint8_t> message,
                                   std::vector<uint8_t>& out) {
  if (!HasWireGuardHeader(message)) return message;
  const uint8_t type = message[0];
  const size_t n = message.size();
  size_t padding = 0;
  // One draw gives the padding length (its first byte) and the filler.
  std::array<uint8_t, kMaxPadding> random;
  if (type == kHandshakeInitiation || type == kHandshakeResponse) {
    FillRandom(random);
    // The mask leaves 0 to 31, hence 16 to 47 bytes: a first byte of 0xe5 gives 5 and a padding of
    // 21.
    padding = kMinPadding + (random[0] & 0x1f);
  }
  out.resize(n + padding);
  std::copy(message.begin(), message.end(), out.begin());
  if (padding > 0) {
    // The filler starts at random[1], as random[0] already set the length. The longest padding,
    // 47, takes random[1] to random[46] and ends with the length byte.
    std::copy_n(random.begin() + 1, padding - 1, out.begin() + static_cast<ptrdiff_t>(n));
    out[n + padding - 1] = static_cast<uint8_t>(padding);
  }
  cipher.Encrypt(out, out);
  if (type != kTransportData) {
    Block iv;
    std::copy_n(out.begin(), kBlock, iv.begin());
    XorKeyStream(cipher, iv, std::span(out).subspan(kBlock));
  }
  return out;
}

bool IsObfuscated(const SM4Cipher& cipher, std::span<const uint8_t> datagram) {
  if (datagram.size() < kBlock) return false;
  Block header;
  cipher.Decrypt(header, datagram);
  return IsWireGuardHeaderBlock(header);
}

size_t Deobfuscate(const SM4Cipher& cipher, std::span<uint8_t> datagram) {
  if (datagram.size() < kBlock) return datagram.size();
  Block header;
  cipher.Decrypt(header, datagram);
  if (!IsWireGuardHeaderBlock(header)) return datagram.size();
  const uint8_t type = header[0];
  size_t length = datagram.size();
  if (type != kTransportData) {
    // The stream starts at the block as received, still encrypted.
    XorKeyStream(cipher, FirstBlock(datagram), datagram.subspan(kBlock));
  }
  if (type == kHandshakeInitiation || type == kHandshakeResponse) {
    // Can be read only now, with the stream removed from the last byte.
    const size_t padding = datagram.back();
    const size_t expected = type == kHandshakeInitiation ? kHandshakeInitiationSize
                                                         : kHandshakeResponseSize;
    // A 164-byte initiation ending in 16 leaves 148 and is cut. Were the datagram shorter than the
    // padding, the subtraction would wrap to a huge value that matches neither size.
    if (padding >= kMinPadding && padding <= kMaxPadding && length - padding == expected) {
      length = expected;
    }
  }
  // Written back last, because the stream above needs the encrypted block still in place.
  std::copy(header.begin(), header.end(), datagram.begin());
  return length;
}

}  // namespace korvel::engine::internal::obfs
