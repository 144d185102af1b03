/*
 * Encrypts and decrypts 16-byte blocks with SM4, and XORs buffers with a counter-mode key stream
 * built on it. NewSM4Cipher expands the key into 32 round keys stored in both orders; Encrypt and
 * Decrypt each pass one order to the same CryptBlock, which runs its rounds through a table
 * computed at compile time. The key schedule uses the S-box directly and has a linear step of its
 * own. XorKeyStream needs only Encrypt, since XORing with the same stream twice restores the data.
 */
#include "engine/internal/obfs/sm4.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>

namespace korvel::engine::internal::obfs {
namespace {

constexpr std::array<uint8_t, 256> kSbox = {
    0xd6, 0x90, 0xe9, 0xfe, 0xcc, 0xe1, 0x3d, 0xb7, 0x16, 0xb6, 0x14, 0xc2, 0x28, 0xfb, 0x2c, 0x05,
    0x2b, 0x67, 0x9a, 0x76, 0x2a, 0xbe, 0x04, 0xc3, 0xaa, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9c, 0x42, 0x50, 0xf4, 0x91, 0xef, 0x98, 0x7a, 0x33, 0x54, 0x0b, 0x43, 0xed, 0xcf, 0xac, 0x62,
    0xe4, 0xb3, 0x1c, 0xa9, 0xc9, 0x08, 0xe8, 0x95, 0x80, 0xdf, 0x94, 0xfa, 0x75, 0x8f, 0x3f, 0xa6,
    0x47, 0x07, 0xa7, 0xfc, 0xf3, 0x73, 0x17, 0xba, 0x83, 0x59, 0x3c, 0x19, 0xe6, 0x85, 0x4f, 0xa8,
    0x68, 0x6b, 0x81, 0xb2, 0x71, 0x64, 0xda, 0x8b, 0xf8, 0xeb, 0x0f, 0x4b, 0x70, 0x56, 0x9d, 0x35,
    0x1e, 0x24, 0x0e, 0x5e, 0x63, 0x58, 0xd1, 0xa2, 0x25, 0x22, 0x7c, 0x3b, 0x01, 0x21, 0x78, 0x87,
    0xd4, 0x00, 0x46, 0x57, 0x9f, 0xd3, 0x27, 0x52, 0x4c, 0x36, 0x02, 0xe7, 0xa0, 0xc4, 0xc8, 0x9e,
    0xea, 0xbf, 0x8a, 0xd2, 0x40, 0xc7, 0x38, 0xb5, 0xa3, 0xf7, 0xf2, 0xce, 0xf9, 0x61, 0x15, 0xa1,
    0xe0, 0xae, 0x5d, 0xa4, 0x9b, 0x34, 0x1a, 0x55, 0xad, 0x93, 0x32, 0x30, 0xf5, 0x8c, 0xb1, 0xe3,
    0x1d, 0xf6, 0xe2, 0x2e, 0x82, 0x66, 0xca, 0x60, 0xc0, 0x29, 0x23, 0xab, 0x0d, 0x53, 0x4e, 0x6f,
    0xd5, 0xdb, 0x37, 0x45, 0xde, 0xfd, 0x8e, 0x2f, 0x03, 0xff, 0x6a, 0x72, 0x6d, 0x6c, 0x5b, 0x51,
    0x8d, 0x1b, 0xaf, 0x92, 0xbb, 0xdd, 0xbc, 0x7f, 0x11, 0xd9, 0x5c, 0x41, 0x1f, 0x10, 0x5a, 0xd8,
    0x0a, 0xc1, 0x31, 0x88, 0xa5, 0xcd, 0x7b, 0xbd, 0x2d, 0x74, 0xd0, 0x12, 0xb8, 0xe5, 0xb4, 0xb0,
    0x89, 0x69, 0x97, 0x4a, 0x0c, 0x96, 0x77, 0x7e, 0x65, 0xb9, 0xf1, 0x09, 0xc5, 0x6e, 0xc6, 0x84,
    0x18, 0xf0, 0x7d, 0xec, 0x3a, 0xdc, 0x4d, 0x20, 0x79, 0xee, 0x5f, 0x3e, 0xd7, 0xcb, 0x39, 0x48,
};

constexpr std::array<uint32_t, 4> kFK = {0xa3b1bac6, 0x56aa3350, 0x677d9197, 0xb27022dc};

// Byte j (most significant first) of CK_i is (4i + j) * 7 mod 256.
constexpr uint32_t getSM4CK(int i) {
  // The cast does the mod 256: for i = 31, j = 3 the product 889 becomes 0x79; uncut, it would
  // spill into bytes already placed. CK_0 comes out as 0x00070e15.
  uint32_t word = 0;
  for (int j = 0; j < 4; ++j) word = (word << 8) | static_cast<uint8_t>((4 * i + j) * 7);
  return word;
}

// Substitutes each byte in its own position: 0x00010203 becomes 0xd690e9fe.
constexpr uint32_t sm4Tau(uint32_t a) {
  return (uint32_t{kSbox[a >> 24]} << 24) | (uint32_t{kSbox[(a >> 16) & 0xff]} << 16) |
         (uint32_t{kSbox[(a >> 8) & 0xff]} << 8) | uint32_t{kSbox[a & 0xff]};
}

constexpr uint32_t sm4L(uint32_t b) {
  return b ^ std::rotl(b, 2) ^ std::rotl(b, 10) ^ std::rotl(b, 18) ^ std::rotl(b, 24);
}

// For the key schedule alone; the rounds mix with sm4L, and exchanging the two would yield a
// different cipher.
constexpr uint32_t sm4LPrime(uint32_t b) { return b ^ std::rotl(b, 13) ^ std::rotl(b, 23); }

// L is linear and commutes with rotation, so T = L∘τ splits into one lookup per
// input byte: kRoundTable[b] = L(S(b) << 24), and the lower bytes are the same
// entry rotated right by 8, 16 and 24 bits.
constexpr std::array<uint32_t, 256> MakeRoundTable() {
  std::array<uint32_t, 256> table{};
  // For b = 0 the S-box gives 0xd6, and the entry is 0x8ed55b5b.
  for (int b = 0; b < 256; ++b) table[b] = sm4L(uint32_t{kSbox[b]} << 24);
  return table;
}
constexpr std::array<uint32_t, 256> kRoundTable = MakeRoundTable();

inline uint32_t sm4T(uint32_t x) {
  return kRoundTable[x >> 24] ^ std::rotr(kRoundTable[(x >> 16) & 0xff], 8) ^
         std::rotr(kRoundTable[(x >> 8) & 0xff], 16) ^ std::rotr(kRoundTable[x & 0xff], 24);
}

inline uint32_t LoadBigEndian(const uint8_t* p) {
  // Each byte is widened before its shift: as a plain int, 0x80 or more shifted by 24 would reach
  // the sign bit.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline void StoreBigEndian(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

[[noreturn]] void ShortBufferFault() {
  std::fputs("sm4: input/output not at least 16 bytes\n", stderr);
  std::abort();
}

void CryptBlock(const std::array<uint32_t, 32>& roundKeys, std::span<uint8_t> dst,
                std::span<const uint8_t> src) {
  // Checked before the first load, because the loads and stores below use raw pointers that carry
  // no length.
  if (dst.size() < SM4Cipher::kBlockSize || src.size() < SM4Cipher::kBlockSize) ShortBufferFault();
  // All 16 input bytes are held in x0 to x3 before dst is written, which is what allows dst and
  // src to be one buffer.
  uint32_t x0 = LoadBigEndian(src.data());
  uint32_t x1 = LoadBigEndian(src.data() + 4);
  uint32_t x2 = LoadBigEndian(src.data() + 8);
  uint32_t x3 = LoadBigEndian(src.data() + 12);
  // Each round overwrites the oldest word, so four rounds bring the names back into place and no
  // words are shifted. The lines depend on their order: the second needs the new x0.
  for (int i = 0; i < 32; i += 4) {
    x0 ^= sm4T(x1 ^ x2 ^ x3 ^ roundKeys[i]);
    x1 ^= sm4T(x2 ^ x3 ^ x0 ^ roundKeys[i + 1]);
    x2 ^= sm4T(x3 ^ x0 ^ x1 ^ roundKeys[i + 2]);
    x3 ^= sm4T(x0 ^ x1 ^ x2 ^ roundKeys[i + 3]);
  }
  // The output is the last four words in reverse order.
  StoreBigEndian(dst.data(), x3);
  StoreBigEndian(dst.data() + 4, x2);
  StoreBigEndian(dst.data() + 8, x1);
  StoreBigEndian(dst.data() + 12, x0);
}

}  // namespace

SM4Cipher::~SM4Cipher() {
  // OPENSSL_cleanse is not optimised away, as a plain memset of a dying object may be. sizeof
  // gives the 128 bytes of the array, where size() would give 32 words.
  OPENSSL_cleanse(encRoundKeys_.data(), sizeof(encRoundKeys_));
  OPENSSL_cleanse(decRoundKeys_.data(), sizeof(decRoundKeys_));
}

Result<SM4Cipher> NewSM4Cipher(std::span<const uint8_t> key) {
  // Must come before the loads below, which read exactly 16 bytes.
  if (key.size() != SM4Cipher::kKeySize) {
    return Failf("sm4: invalid key size {} (must be 16 bytes)", key.size());
  }
  SM4Cipher cipher;
  std::array<uint32_t, 4> k{};
  for (int i = 0; i < 4; ++i) k[i] = LoadBigEndian(key.data() + 4 * i) ^ kFK[i];
  for (int i = 0; i < 32; ++i) {
    // k is a ring of the last four words: at i = 5 it combines k[2], k[3] and k[0] with k[1], then
    // replaces k[1].
    uint32_t rk = k[i % 4] ^ sm4LPrime(sm4Tau(k[(i + 1) % 4] ^ k[(i + 2) % 4] ^ k[(i + 3) % 4] ^
                                              getSM4CK(i)));
    k[i % 4] = rk;  // K_{i+4}
    cipher.encRoundKeys_[i] = rk;
    // Decryption is the same rounds with the keys reversed, so the first round key lands in slot
    // 31.
    cipher.decRoundKeys_[31 - i] = rk;
  }
  OPENSSL_cleanse(k.data(), sizeof(k));
  return cipher;
}

void SM4Cipher::Encrypt(std::span<uint8_t> dst, std::span<const uint8_t> src) const {
  CryptBlock(encRoundKeys_, dst, src);
}

void SM4Cipher::Decrypt(std::span<uint8_t> dst, std::span<const uint8_t> src) const {
  CryptBlock(decRoundKeys_, dst, src);
}

void XorKeyStream(const SM4Cipher& cipher, std::span<const uint8_t, SM4Cipher::kBlockSize> iv,
                  std::span<uint8_t> data) {
  std::array<uint8_t, SM4Cipher::kBlockSize> counter;
  std::array<uint8_t, SM4Cipher::kBlockSize> stream;
  std::copy(iv.begin(), iv.end(), counter.begin());
  // The last block may be partial: 17 bytes take two passes, the second with n = 1, and the rest
  // of that stream block is dropped. A later call starts again from its own iv. Empty data runs no
  // pass.
  for (size_t offset = 0; offset < data.size(); offset += SM4Cipher::kBlockSize) {
    cipher.Encrypt(stream, counter);
    size_t n = std::min(data.size() - offset, SM4Cipher::kBlockSize);
    for (size_t i = 0; i < n; ++i) data[offset + i] ^= stream[i];
    // Adds one from the last byte upwards; a byte that wraps to 0 carries into the one before it,
    // and all 0xff becomes all zero. Testing i before the decrement lets the unsigned index stop
    // after 0.
    for (size_t i = SM4Cipher::kBlockSize; i-- > 0;) {
      if (++counter[i] != 0) break;
    }
  }
  OPENSSL_cleanse(stream.data(), stream.size());
}

}  // namespace korvel::engine::internal::obfs
