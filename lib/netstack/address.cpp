/*
 * Converts IP addresses, prefixes and endpoint addresses between text and bytes, and does the mask
 * arithmetic. An Address is a family tag plus a 16-byte buffer, of which IPv4 uses the first four
 * bytes. Prefix builds on it in steps: Mask makes the mask bytes, Masked ANDs them with the
 * address, and Contains compares two masked addresses.
 */
#include "lib/netstack/address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

namespace korvel::netstack {

// The twelve unused bytes must stay zero, because the defaulted comparison looks at the whole
// buffer.
Address Address::V4(std::array<uint8_t, 4> bytes) {
  Address a;
  a.family_ = 4;
  std::copy(bytes.begin(), bytes.end(), a.bytes_.begin());
  return a;
}

Address Address::V6(std::array<uint8_t, 16> bytes) {
  Address a;
  a.family_ = 6;
  a.bytes_ = bytes;
  return a;
}

Address Address::FromBytes(std::span<const uint8_t> bytes) {
  Address a;
  if (bytes.size() != 4 && bytes.size() != 16) return a;
  a.family_ = bytes.size() == 4 ? 4 : 6;
  std::copy(bytes.begin(), bytes.end(), a.bytes_.begin());
  return a;
}

Result<Address> Address::Parse(std::string_view text) {
  // inet_pton needs a terminated string and accepts nothing but a literal.
  std::string copy(text);
  std::array<uint8_t, 16> buf{};
  if (copy.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, copy.c_str(), buf.data()) == 1) {
      return V4({buf[0], buf[1], buf[2], buf[3]});
    }
  } else if (inet_pton(AF_INET6, copy.c_str(), buf.data()) == 1) {
    return V6(buf);
  }
  return Failf("unable to parse IP address \"{}\"", text);
}

bool Address::Is4In6() const {
  if (family_ != 6) return false;
  return std::all_of(bytes_.begin(), bytes_.begin() + 10, [](uint8_t b) { return b == 0; }) &&
         bytes_[10] == 0xff && bytes_[11] == 0xff;
}

Address Address::Unmap() const {
  if (!Is4In6()) return *this;
  return V4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

// all_of is true for an empty range, so without IsValid the unset address would count as
// unspecified.
bool Address::IsUnspecified() const {
  auto bytes = Bytes();
  return IsValid() && std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

std::string Address::ToString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family_ == 4) {
    inet_ntop(AF_INET, bytes_.data(), buf, sizeof(buf));
    return buf;
  }
  if (family_ == 6) {
    inet_ntop(AF_INET6, bytes_.data(), buf, sizeof(buf));
    return buf;
  }
  return "invalid IP";
}

Result<Prefix> Prefix::Parse(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return Failf("no '/' in prefix \"{}\"", text);
  auto address = Address::Parse(text.substr(0, slash));
  if (!address) return Fail(Wrapf(address.error(), "invalid prefix \"{}\"", text));
  std::string_view length = text.substr(slash + 1);
  int bits = -1;
  // from_chars accepts a minus sign and stops at the first non-digit, so "-0" is left for the
  // plain check to refuse and "8x" for the end check.
  auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), bits);
  // Only plain decimal digits: no sign, no leading zeros.
  bool plain = !length.empty() && length[0] != '+' && length[0] != '-' &&
               (length.size() == 1 || length[0] != '0');
  if (ec != std::errc() || end != length.data() + length.size() || !plain || bits < 0 ||
      bits > address->BitLen()) {
    return Failf("invalid prefix length in \"{}\"", text);
  }
  return Prefix(*address, bits);
}

Address Prefix::Mask() const {
  std::array<uint8_t, 16> bytes{};
  int len = address_.BitLen() / 8;
  for (int i = 0; i < len; ++i) {
    // Number of mask bits that fall in byte i. For /13 the bytes get 8, 5, 0 and 0 bits: 0xff00 >>
    // 5 is 0x7f8, whose low byte is 0xf8, giving 255.248.0.0.
    int covered = std::clamp(bits_ - i * 8, 0, 8);
    bytes[i] = static_cast<uint8_t>(0xff00 >> covered);
  }
  return Address::FromBytes(std::span<const uint8_t>(bytes.data(), len));
}

Prefix Prefix::Masked() const {
  Address mask = Mask();
  std::array<uint8_t, 16> bytes{};
  auto a = address_.Bytes();
  // Both spans point into existing objects, so the mask has to be a named local that outlives
  // them.
  auto m = mask.Bytes();
  for (size_t i = 0; i < a.size(); ++i) bytes[i] = a[i] & m[i];
  return Prefix(Address::FromBytes(std::span<const uint8_t>(bytes.data(), a.size())), bits_);
}

// Families must match: an IPv4-mapped IPv6 address is not in any IPv4 prefix unless the caller
// unmaps it first.
bool Prefix::Contains(const Address& address) const {
  if (!IsValid() || address.BitLen() != address_.BitLen()) return false;
  return Prefix(address, bits_).Masked().address() == Masked().address();
}

std::string Prefix::ToString() const { return fmt::format("{}/{}", address_.ToString(), bits_); }

std::string FullAddress::ToString() const {
  // The brackets keep the port's colon apart from those of the address. The NIC is not printed.
  if (address.Is6()) return fmt::format("[{}]:{}", address.ToString(), port);
  return fmt::format("{}:{}", address.ToString(), port);
}

}  // namespace korvel::netstack
