// IP addresses, prefixes and the (NIC, address, port) triple of a stack endpoint.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace korvel::netstack {

// An IPv4 or IPv6 address, or the unset value. Plain value; compares by family, then bytes.
class Address {
 public:
  Address() = default;
  static Address V4(std::array<uint8_t, 4> bytes);
  static Address V6(std::array<uint8_t, 16> bytes);
  // Four or sixteen bytes in network order; any other length gives the unset value.
  static Address FromBytes(std::span<const uint8_t> bytes);
  // An address literal ("10.0.0.1", "fd00::1"); no zone, no brackets.
  static Result<Address> Parse(std::string_view text);

  bool IsValid() const { return family_ != 0; }
  bool Is4() const { return family_ == 4; }
  bool Is6() const { return family_ == 6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // The IPv4 address of an IPv4-mapped IPv6 address; every other address unchanged.
  Address Unmap() const;
  bool IsUnspecified() const;
  // 32 or 128; 0 when unset.
  int BitLen() const { return family_ == 4 ? 32 : family_ == 6 ? 128 : 0; }
  std::span<const uint8_t> Bytes() const { return {bytes_.data(), static_cast<size_t>(BitLen() / 8)}; }
  // "10.0.0.1", "fd00::1" (RFC 5952 form), "invalid IP" when unset.
  std::string ToString() const;

  friend auto operator<=>(const Address&, const Address&) = default;
  friend bool operator==(const Address&, const Address&) = default;

 private:
  uint8_t family_ = 0;  // 0 unset, 4, 6
  std::array<uint8_t, 16> bytes_{};
};

// An address with a prefix length, as in "10.1.2.3/24". The address keeps its host bits.
class Prefix {
 public:
  Prefix() = default;
  Prefix(Address address, int bits) : address_(address), bits_(bits) {}
  // "a.b.c.d/n" or "x::y/n"; the length must fit the family.
  static Result<Prefix> Parse(std::string_view text);

  const Address& address() const { return address_; }
  int bits() const { return bits_; }
  bool IsValid() const { return address_.IsValid() && bits_ >= 0 && bits_ <= address_.BitLen(); }
  // The same prefix with the host bits cleared (10.1.2.3/24 -> 10.1.2.0/24).
  Prefix Masked() const;
  // The mask as an address of the same family (/24 -> 255.255.255.0).
  Address Mask() const;
  bool Contains(const Address& address) const;
  std::string ToString() const;

  friend auto operator<=>(const Prefix&, const Prefix&) = default;
  friend bool operator==(const Prefix&, const Prefix&) = default;

 private:
  Address address_;
  int bits_ = -1;
};

using NICID = uint32_t;

// Where an endpoint lives or what it talks to: a NIC of the stack, an address and a
// port (for ICMP echo endpoints the port is the echo identifier).
struct FullAddress {
  NICID nic = 0;
  Address address;
  uint16_t port = 0;

  std::string ToString() const;  // "10.0.0.1:53", "[fd00::1]:53"
  friend auto operator<=>(const FullAddress&, const FullAddress&) = default;
  friend bool operator==(const FullAddress&, const FullAddress&) = default;
};

}  // namespace korvel::netstack
