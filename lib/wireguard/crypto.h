// The primitives of Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s and WireGuard's
// cookies: BLAKE2s-256, keyed BLAKE2s-128, HMAC-BLAKE2s and its HKDF,
// ChaCha20-Poly1305 (OpenSSL, also the data path), XChaCha20-Poly1305 and
// X25519 (libsodium). Thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace korvel::wireguard::crypto {

inline constexpr size_t kHashSize = 32;
inline constexpr size_t kMacSize = 16;
inline constexpr size_t kAeadTagSize = 16;
inline constexpr size_t kAeadKeySize = 32;
inline constexpr size_t kXNonceSize = 24;

using Hash = std::array<uint8_t, kHashSize>;
using Mac = std::array<uint8_t, kMacSize>;
using Bytes = std::span<const uint8_t>;

// BLAKE2s-256 of the concatenation of the parts.
Hash Blake2s(std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with a 16-byte digest (WireGuard's Mac): key of 1..32 bytes.
Mac KeyedBlake2s128(Bytes key, std::initializer_list<Bytes> parts);
// HMAC with BLAKE2s-256.
Hash HmacBlake2s(Bytes key, std::initializer_list<Bytes> parts);

// WireGuard's Kdf1/2/3 over the chaining key: out[0..n) are τ1..τn.
void Kdf(Bytes chaining_key, Bytes input, std::span<Hash> out);

// ChaCha20-Poly1305 with the 96-bit nonce 0^32 || little-endian counter.
// out holds plaintext.size() + 16 bytes; in and out may be the same memory
// (in place) but must not otherwise overlap.
void AeadSeal(std::span<const uint8_t, kAeadKeySize> key, uint64_t counter, Bytes plaintext, Bytes ad,
              std::span<uint8_t> out);
// out holds ciphertext.size() - 16 bytes; false when the tag does not verify
// (out is then unspecified). In place is allowed.
bool AeadOpen(std::span<const uint8_t, kAeadKeySize> key, uint64_t counter, Bytes ciphertext, Bytes ad,
              std::span<uint8_t> out);

// AeadSeal or AeadOpen for a run of messages under one key (a batch of
// packets): the key is set up once, each message then sets only its nonce. Works on the calling thread's cipher context, so it is
// used on the thread that made it, with no other Aead call in between.
class AeadRun {
 public:
  enum class Mode { kSeal, kOpen };
  AeadRun(std::span<const uint8_t, kAeadKeySize> key, Mode mode);
  AeadRun(const AeadRun&) = delete;
  AeadRun& operator=(const AeadRun&) = delete;

  // As AeadSeal (kSeal runs only).
  void Seal(uint64_t counter, Bytes plaintext, std::span<uint8_t> out, Bytes ad = {});
  // As AeadOpen (kOpen runs only).
  bool Open(uint64_t counter, Bytes ciphertext, std::span<uint8_t> out, Bytes ad = {});

 private:
  void* ctx_;  // EVP_CIPHER_CTX, kept out of this header
  Mode mode_;
};

// XChaCha20-Poly1305 (cookie replies).
void XAeadSeal(std::span<const uint8_t, kAeadKeySize> key, std::span<const uint8_t, kXNonceSize> nonce,
               Bytes plaintext, Bytes ad, std::span<uint8_t> out);
bool XAeadOpen(std::span<const uint8_t, kAeadKeySize> key, std::span<const uint8_t, kXNonceSize> nonce,
               Bytes ciphertext, Bytes ad, std::span<uint8_t> out);

// X25519. False when the result is all zero (a low-order point), which the
// handshake must reject.
bool X25519(std::span<const uint8_t, 32> private_key, std::span<const uint8_t, 32> public_key,
            std::span<uint8_t, 32> out);
void X25519Base(std::span<const uint8_t, 32> private_key, std::span<uint8_t, 32> out);

void RandomBytes(std::span<uint8_t> out);
uint32_t RandomUint32();
// Overwrites memory in a way the compiler keeps.
void Wipe(std::span<uint8_t> bytes);
template <class T, size_t N>
void Wipe(std::array<T, N>& bytes) {
  Wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(bytes.data()), sizeof(T) * N));
}
// Constant-time comparison of equal-length byte strings.
bool ConstantTimeEqual(Bytes a, Bytes b);

}  // namespace korvel::wireguard::crypto
