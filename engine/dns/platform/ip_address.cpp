/*
 * Converts between text and network-order bytes through inet_pton and inet_ntop, and classifies
 * addresses by those bytes. Parse picks the family by looking for a colon and ends in V4 or V6.
 * Both fill a default object, so an IPv4 address keeps zeros in its last twelve bytes and the
 * defaulted comparisons stay exact.
 */
#include "engine/dns/platform/ip_address.h"

#include <arpa/inet.h>

#include <algorithm>

namespace korvel::engine::dns::platform {

std::optional<IPAddress> IPAddress::Parse(std::string_view text) {
  std::string s(text);
  if (s.find(':') == std::string::npos) {
    in_addr a{};
    if (inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
    std::array<uint8_t, 4> b{};
    std::copy_n(reinterpret_cast<const uint8_t*>(&a), 4, b.begin());
    return V4(b);
  }
  std::string zone;
  // inet_pton gets the address without its zone: "fe80::1%eth0" becomes "fe80::1" and zone "eth0",
  // while "fe80::1%" is refused.
  if (auto pct = s.find('%'); pct != std::string::npos) {
    zone = s.substr(pct + 1);
    s.resize(pct);
    if (zone.empty()) return std::nullopt;
  }
  in6_addr a{};
  if (inet_pton(AF_INET6, s.c_str(), &a) != 1) return std::nullopt;
  std::array<uint8_t, 16> b{};
  std::copy_n(reinterpret_cast<const uint8_t*>(&a), 16, b.begin());
  return V6(b, std::move(zone));
}

IPAddress IPAddress::V4(const std::array<uint8_t, 4>& bytes) {
  IPAddress ip;
  ip.is4_ = true;
  std::copy(bytes.begin(), bytes.end(), ip.bytes_.begin());
  return ip;
}

IPAddress IPAddress::V6(const std::array<uint8_t, 16>& bytes, std::string zone) {
  IPAddress ip;
  ip.is4_ = false;
  ip.bytes_ = bytes;
  ip.zone_ = std::move(zone);
  return ip;
}

bool IPAddress::Is4In6() const {
  if (is4_) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[10] == 0xff && bytes_[11] == 0xff;
}

IPAddress IPAddress::Unmap() const {
  if (!Is4In6()) return *this;
  return V4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

bool IPAddress::IsLoopback() const {
  if (is4_) return bytes_[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[15] == 1;
}

bool IPAddress::IsLinkLocalUnicast() const {
  if (is4_) return bytes_[0] == 169 && bytes_[1] == 254;
  // The mask keeps the top two bits, so the second byte may be 0x80 to 0xbf.
  return bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
}

// Points into this object, so the view must not outlive it.
std::string_view IPAddress::Bytes() const {
  return std::string_view(reinterpret_cast<const char*>(bytes_.data()), is4_ ? 4 : 16);
}

std::string IPAddress::String() const {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(is4_ ? AF_INET : AF_INET6, bytes_.data(), buf, sizeof buf);
  std::string out(buf);
  if (!zone_.empty()) out += "%" + zone_;
  return out;
}

}  // namespace korvel::engine::dns::platform
