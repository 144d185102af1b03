// An IPv4 or IPv6 address value (IPv6 possibly with a zone), as the DNS code
// passes servers around.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::engine::dns::platform {

class IPAddress {
 public:
  // A bare address: dotted quad, or IPv6 with an optional "%zone"; no port, no brackets.
  static std::optional<IPAddress> Parse(std::string_view text);
  static IPAddress V4(const std::array<uint8_t, 4>& bytes);
  static IPAddress V6(const std::array<uint8_t, 16>& bytes, std::string zone = "");

  bool Is4() const { return is4_; }
  bool Is6() const { return !is4_; }
  // ::ffff:a.b.c.d
  bool Is4In6() const;
  // The plain IPv4 form of an IPv4-mapped address; other addresses unchanged.
  IPAddress Unmap() const;
  bool IsLoopback() const;
  // 169.254.0.0/16, fe80::/10
  bool IsLinkLocalUnicast() const;
  const std::string& Zone() const { return zone_; }
  // 4 bytes for IPv4, 16 for IPv6, in network order.
  std::string_view Bytes() const;
  // Dotted quad; compressed IPv6 with "%zone" when there is one.
  std::string String() const;

  friend auto operator<=>(const IPAddress&, const IPAddress&) = default;
  friend bool operator==(const IPAddress&, const IPAddress&) = default;

 private:
  bool is4_ = true;
  std::array<uint8_t, 16> bytes_{};  // IPv4 in the first four
  std::string zone_;
};

}  // namespace korvel::engine::dns::platform
