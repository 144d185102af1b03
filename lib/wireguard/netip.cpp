/*
 * Parses, converts, masks and prints IP addresses and prefixes as plain values. An address is a
 * family plus 16 bytes, of which IPv4 uses the first four and leaves the rest zero, so that
 * whole-value comparison works. Prefix operations build on the address ones, and matching masks
 * both sides before comparing them.
 */
#include "lib/wireguard/netip.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace korvel::wireguard {

IpAddress IpAddress::V4(std::span<const uint8_t, 4> bytes) {
  IpAddress ip;
  ip.family_ = 4;
  std::copy(bytes.begin(), bytes.end(), ip.bytes_.begin());
  return ip;
}

IpAddress IpAddress::V6(std::span<const uint8_t, 16> bytes) {
  IpAddress ip;
  ip.family_ = 6;
  std::copy(bytes.begin(), bytes.end(), ip.bytes_.begin());
  return ip;
}

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
  // inet_pton needs a terminated string, so the text is copied; this bound keeps it and its
  // terminator inside the buffer.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  char buffer[INET6_ADDRSTRLEN + 1];
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  uint8_t bytes[16];
  if (inet_pton(AF_INET, buffer, bytes) == 1) return V4(std::span<const uint8_t, 4>(bytes, 4));
  if (inet_pton(AF_INET6, buffer, bytes) == 1) return V6(std::span<const uint8_t, 16>(bytes, 16));
  return std::nullopt;
}

std::span<const uint8_t> IpAddress::Bytes() const {
  return std::span<const uint8_t>(bytes_.data(), family_ == 4 ? 4 : family_ == 6 ? 16 : 0);
}

IpAddress IpAddress::Unmap() const {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // Only ::ffff:0:0/96 counts as mapped; the IPv4 address is its last four bytes.
  if (family_ != 6 || std::memcmp(bytes_.data(), kMappedPrefix, 12) != 0) return *this;
  return V4(std::span<const uint8_t, 4>(bytes_.data() + 12, 4));
}

IpAddress IpAddress::MapToV6() const {
  if (family_ != 4) return *this;
  std::array<uint8_t, 16> mapped{};
  mapped[10] = mapped[11] = 0xff;
  std::copy(bytes_.begin(), bytes_.begin() + 4, mapped.begin() + 12);
  return V6(mapped);
}

std::string IpAddress::ToString() const {
  if (family_ == 0) return "invalid IP";
  char buffer[INET6_ADDRSTRLEN];
  inet_ntop(family_ == 4 ? AF_INET : AF_INET6, bytes_.data(), buffer, sizeof buffer);
  return buffer;
}

Result<IpPrefix> IpPrefix::Parse(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return Failf("invalid prefix: missing prefix length");
  auto address = IpAddress::Parse(text.substr(0, slash));
  if (!address) return Failf("invalid prefix: bad address");
  const std::string_view length_text = text.substr(slash + 1);
  int bits = -1;
  auto [end, ec] = std::from_chars(length_text.data(), length_text.data() + length_text.size(), bits);
  const int max_bits = address->IsV4() ? 32 : 128;
  if (length_text.empty() || ec != std::errc() || end != length_text.data() + length_text.size() || bits < 0 ||
      bits > max_bits) {
    return Failf("invalid prefix: bad prefix length");
  }
  return IpPrefix{*address, bits};
}

IpPrefix IpPrefix::Masked() const {
  auto bytes = address.Bytes();
  std::array<uint8_t, 16> masked{};
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The number of leading bits of this byte that belong to the prefix. For /12, byte 0 keeps 8,
    // byte 1 keeps 4 (mask 0xf0), and byte 2 would get -4, clamped to 0.
    const int keep = std::clamp(bits - static_cast<int>(i) * 8, 0, 8);
    masked[i] = static_cast<uint8_t>(bytes[i] & (keep == 0 ? 0 : 0xff << (8 - keep)));
  }
  IpAddress ip = address.IsV4() ? IpAddress::V4(std::span<const uint8_t, 4>(masked.data(), 4))
                                : IpAddress::V6(std::span<const uint8_t, 16>(masked.data(), 16));
  return IpPrefix{ip, bits};
}

bool IpPrefix::Contains(const IpAddress& ip) const {
  // Families never match each other, so an IPv4-mapped IPv6 address is not found in an IPv4 prefix
  // unless the caller unmaps it first.
  if (ip.IsV4() != address.IsV4() || !ip.IsValid()) return false;
  return IpPrefix{ip, bits}.Masked().address == Masked().address;
}

std::string IpPrefix::ToString() const { return fmt::format("{}/{}", address.ToString(), bits); }

}  // namespace korvel::wireguard
