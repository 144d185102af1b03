// IP addresses and prefixes as values: the endpoint and allowed-IP vocabulary.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace korvel::wireguard {

class IpAddress {
 public:
  // An invalid address (neither family).
  IpAddress() = default;
  static IpAddress V4(std::span<const uint8_t, 4> bytes);
  static IpAddress V6(std::span<const uint8_t, 16> bytes);
  // Literal IPv4 or IPv6 text ("10.0.0.1", "fd00::1"); no zones, no names.
  static std::optional<IpAddress> Parse(std::string_view text);

  bool IsValid() const { return family_ != 0; }
  bool IsV4() const { return family_ == 4; }
  bool IsV6() const { return family_ == 6; }
  // 4 or 16 bytes in network order; empty when invalid.
  std::span<const uint8_t> Bytes() const;
  // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as its IPv4 address; others unchanged.
  IpAddress Unmap() const;
  // An IPv4 address as ::ffff:a.b.c.d; others unchanged.
  IpAddress MapToV6() const;
  std::string ToString() const;

  friend auto operator<=>(const IpAddress&, const IpAddress&) = default;

 private:
  uint8_t family_ = 0;  // 0, 4 or 6
  std::array<uint8_t, 16> bytes_{};
};

struct IpPrefix {
  IpAddress address;
  int bits = 0;

  // "10.0.0.0/8", "fd00::/64"; a bare address is not a prefix.
  static Result<IpPrefix> Parse(std::string_view text);
  // The prefix with the host bits cleared.
  IpPrefix Masked() const;
  bool Contains(const IpAddress& ip) const;
  std::string ToString() const;

  friend auto operator<=>(const IpPrefix&, const IpPrefix&) = default;
};

}  // namespace korvel::wireguard
