// Curve25519 keys as WireGuard uses them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace korvel::wireguard {

inline constexpr size_t kKeySize = 32;
using PublicKey = std::array<uint8_t, kKeySize>;

// A private key; its bytes are wiped when it goes away.
class PrivateKey {
 public:
  PrivateKey() = default;  // all zero: "no key"
  explicit PrivateKey(std::span<const uint8_t, kKeySize> bytes);
  PrivateKey(const PrivateKey& other);
  PrivateKey& operator=(const PrivateKey& other);
  ~PrivateKey();

  // A fresh random key, clamped as X25519 requires.
  static PrivateKey Generate();
  PublicKey Public() const;
  bool IsZero() const;
  std::span<const uint8_t, kKeySize> Bytes() const { return bytes_; }
  bool operator==(const PrivateKey& other) const;

 private:
  std::array<uint8_t, kKeySize> bytes_{};
};

// 64 lower-case hexadecimal digits, as the configuration protocol writes keys.
std::string KeyToHex(std::span<const uint8_t, kKeySize> key);
// Reads 64 hexadecimal digits (either case). The error never quotes the text.
Result<std::array<uint8_t, kKeySize>> KeyFromHex(std::string_view hex);

}  // namespace korvel::wireguard
