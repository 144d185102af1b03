/*
 * Holds Curve25519 private keys and converts keys to and from hexadecimal text. A private key is
 * generated or copied from raw bytes, yields its public key on demand, and wipes its own bytes
 * when destroyed. Copies are independent, and each wipes itself.
 */
#include "lib/wireguard/keys.h"

#include <algorithm>

#include "lib/wireguard/crypto.h"

namespace korvel::wireguard {

PrivateKey::PrivateKey(std::span<const uint8_t, kKeySize> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

PrivateKey::PrivateKey(const PrivateKey& other) : bytes_(other.bytes_) {}

PrivateKey& PrivateKey::operator=(const PrivateKey& other) {
  bytes_ = other.bytes_;
  return *this;
}

PrivateKey::~PrivateKey() { crypto::Wipe(bytes_); }

PrivateKey PrivateKey::Generate() {
  PrivateKey key;
  crypto::RandomBytes(key.bytes_);
  // Clears the low three bits, then clears the top bit and sets the one below it: a last byte of
  // 0xff becomes 0x7f, and 0x00 becomes 0x40.
  key.bytes_[0] &= 248;
  key.bytes_[31] = (key.bytes_[31] & 127) | 64;
  return key;
}

PublicKey PrivateKey::Public() const {
  PublicKey out;
  crypto::X25519Base(bytes_, out);
  return out;
}

bool PrivateKey::IsZero() const {
  // Goes through every byte with no early exit, so the time taken does not tell where a nonzero
  // byte sits.
  uint8_t any = 0;
  for (uint8_t b : bytes_) any |= b;
  return any == 0;
}

bool PrivateKey::operator==(const PrivateKey& other) const {
  return crypto::ConstantTimeEqual(bytes_, other.bytes_);
}

std::string KeyToHex(std::span<const uint8_t, kKeySize> key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * kKeySize, '0');
  for (size_t i = 0; i < kKeySize; ++i) {
    out[2 * i] = kDigits[key[i] >> 4];
    out[2 * i + 1] = kDigits[key[i] & 15];
  }
  return out;
}

Result<std::array<uint8_t, kKeySize>> KeyFromHex(std::string_view hex) {
  if (hex.size() != 2 * kKeySize) return Failf("key must be {} hexadecimal digits", 2 * kKeySize);
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::array<uint8_t, kKeySize> key{};
  for (size_t i = 0; i < kKeySize; ++i) {
    const int high = digit(hex[2 * i]);
    const int low = digit(hex[2 * i + 1]);
    // digit gives -1 for a bad character, so both halves are checked before they are joined.
    if (high < 0 || low < 0) return Failf("key must be hexadecimal");
    key[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return key;
}

}  // namespace korvel::wireguard
