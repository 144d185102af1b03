/*
 * Converts between nanosecond counts and texts such as "1h2m3.5s". Formatting fills a buffer from
 * its end towards the front, smallest unit first, so its helpers take the current start of the
 * text and return the new one. Parsing eats a view from the front, one number with its unit at a
 * time, and adds up the values. Both work on an unsigned magnitude and treat the sign separately,
 * because the lowest 64-bit count has a magnitude of 2^63, which the signed type can't hold.
 */
#include "lib/text/duration.h"

#include <array>
#include <cstdint>
#include <optional>

#include "lib/text/utf8.h"

namespace korvel::text {
namespace {

constexpr std::uint64_t kNanosecond = 1;
constexpr std::uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr std::uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr std::uint64_t kSecond = 1000 * kMillisecond;
constexpr std::uint64_t kMinute = 60 * kSecond;
constexpr std::uint64_t kHour = 60 * kMinute;
// One more than the largest signed 64-bit value: a magnitude this large is valid only with a minus
// sign.
constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;

// Writes the fraction v/10^prec (".125") before end, without trailing zeros and
// without the point when the fraction is zero; leaves v divided by 10^prec.
char* FormatFraction(char* end, std::uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    // Digits come from the right, so zeros are dropped until the first other digit is seen. With v
    // = 1500 and prec = 3 two zeros are dropped, ".5" is written and v is left as 1.
    print = print || digit != 0;
    if (print) *--end = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--end = '.';
  return end;
}

char* FormatInt(char* end, std::uint64_t v) {
  // The loop below would write nothing for zero, but texts such as "10m0s" need the digit.
  if (v == 0) {
    *--end = '0';
    return end;
  }
  while (v > 0) {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return end;
}

// Go's time package quotes the input of its errors itself: bytes outside
// printable ASCII become \x escapes.
std::string QuoteInput(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  while (!text.empty()) {
    auto byte = static_cast<unsigned char>(text[0]);
    std::size_t width = 1;
    if (byte >= 0x80 || byte < ' ') {
      // A multi-byte character is escaped whole, one \x per byte, so "中" becomes \xe4\xb8\xad.
      if (byte >= 0x80) width = DecodeRune(text).size;
      for (std::size_t i = 0; i < width; ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        out += "\\x";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
      }
    } else {
      if (byte == '"' || byte == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(byte));
    }
    text.remove_prefix(width);
  }
  out.push_back('"');
  return out;
}

std::optional<std::uint64_t> UnitValue(std::string_view unit) {
  if (unit == "ns") return kNanosecond;
  // Accepts both the micro sign U+00B5, which FormatDuration writes, and the Greek letter mu
  // U+03BC.
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return kMicrosecond;
  if (unit == "ms") return kMillisecond;
  if (unit == "s") return kSecond;
  if (unit == "m") return kMinute;
  if (unit == "h") return kHour;
  return std::nullopt;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The leading digits as a number; nullopt on overflow past 2^63.
std::optional<std::uint64_t> LeadingInt(std::string_view& s) {
  std::uint64_t x = 0;
  std::size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Tested before the multiplication: with x at most 2^63 / 10, x * 10 plus a digit still fits
    // in 64 unsigned bits, so the exact test after it can be relied on.
    if (x > kMaxMagnitude / 10) return std::nullopt;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kMaxMagnitude) return std::nullopt;
  }
  // Without a leading digit s stays as it was and the result is 0. The caller compares the sizes
  // of s to tell that from a written zero.
  s.remove_prefix(i);
  return x;
}

// The leading digits of a fraction; stops gaining precision instead of failing.
void LeadingFraction(std::string_view& s, std::uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Digits past the precision are still consumed, so that s ends up at the unit.
    if (overflow) continue;
    if (x > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    x = y;
    // The fraction is x / scale, so leading zeros count through scale alone: "004" gives x = 4 and
    // scale = 1000.
    scale *= 10;
  }
  s.remove_prefix(i);
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds duration) {
  // The longest result, "-2562047h47m16.854775808s", has 25 characters.
  std::array<char, 32> buf{};
  char* const end = buf.data() + buf.size();
  char* w = end;
  const std::int64_t d = duration.count();
  const bool negative = d < 0;
  std::uint64_t u = static_cast<std::uint64_t>(d);
  // Negated as an unsigned number, since negating the lowest signed value would overflow. For that
  // value the result is 2^63.
  if (negative) u = ~u + 1;

  if (u < kSecond) {
    // Below one second the unit shrinks instead: "1.5µs", "500ms".
    int prec = 0;
    *--w = 's';
    // Zero returns before a unit prefix is chosen, otherwise it would come out as "0ns".
    if (u == 0) return "0s";
    if (u < kMicrosecond) {
      *--w = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      *--w = '\xb5';  // U+00B5 micro sign, two bytes
      *--w = '\xc2';
    } else {
      prec = 6;
      *--w = 'm';
    }
    w = FormatFraction(w, u, prec);
    w = FormatInt(w, u);
  } else {
    *--w = 's';
    // This leaves u in whole seconds. For 90 seconds, u % 60 writes 30, and u / 60 leaves 1 for
    // the minutes: "1m30s".
    w = FormatFraction(w, u, 9);
    w = FormatInt(w, u % 60);
    u /= 60;
    // Minutes and hours appear only when something is left for them, but the smaller units stay
    // even when zero, as in "1h0m0s".
    if (u > 0) {
      *--w = 'm';
      w = FormatInt(w, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        *--w = 'h';
        w = FormatInt(w, u);
      }
    }
  }
  if (negative) *--w = '-';
  return std::string(w, end);
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Failf("time: invalid duration {}", QuoteInput(orig)); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "-0" and "+0" pass without a unit too.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    const std::size_t before_int = s.size();
    std::optional<std::uint64_t> v = LeadingInt(s);
    if (!v) return invalid();
    // Digits on one side of the point are enough: "5.s" and ".5s" are both valid.
    const bool pre = before_int != s.size();

    std::uint64_t fraction = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const std::size_t before_fraction = s.size();
      LeadingFraction(s, fraction, scale);
      post = before_fraction != s.size();
    }
    if (!pre && !post) return invalid();  // no digits, as in ".s"

    std::size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    // The unit runs up to the next digit or point, so a blank becomes part of it: "1 s" fails with
    // the unknown unit " s".
    if (i == 0) return Failf("time: missing unit in duration {}", QuoteInput(orig));
    const std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    std::optional<std::uint64_t> unit = UnitValue(unit_text);
    if (!unit) {
      return Failf("time: unknown unit {} in duration {}", QuoteInput(unit_text), QuoteInput(orig));
    }
    // Dividing the limit instead of multiplying first keeps the product from wrapping around.
    if (*v > kMaxMagnitude / *unit) return invalid();
    std::uint64_t value = *v * *unit;
    if (fraction > 0) {
      // A double is precise to the nanosecond for fractions of an hour.
      value += static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                          (static_cast<double>(*unit) / scale));
      if (value > kMaxMagnitude) return invalid();
    }
    total += value;
    if (total > kMaxMagnitude) return invalid();
  }
  // Here total may be the full 2^63, which becomes the lowest signed value.
  if (negative) return std::chrono::nanoseconds(static_cast<std::int64_t>(~total + 1));
  // Without a minus sign 2^63 itself is one too many, so "9223372036854775808ns" fails while the
  // same text with "-" passes.
  if (total > kMaxMagnitude - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

}  // namespace korvel::text
