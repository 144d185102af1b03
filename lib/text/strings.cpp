/*
 * Trims, searches and lower-cases UTF-8 text without consulting the locale. The Unicode functions
 * walk the text one code point at a time with DecodeRune, whose size of 1 together with kRuneError
 * marks a byte that is not UTF-8; such bytes are neither trimmed nor changed. The ASCII functions
 * look at single bytes.
 */
#include "lib/text/strings.h"

#include <algorithm>

#include "lib/text/unicode_tables.h"
#include "lib/text/utf8.h"

namespace korvel::text {

bool IsSpace(char32_t rune) {
  switch (rune) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return rune >= 0x2000 && rune <= 0x200A;
  }
}

// The result is a view into the caller's text, so it is valid only as long as that text is.
std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    DecodedRune r = DecodeRune(text);
    if (r.size == 1 && r.rune == kRuneError) break;
    if (!IsSpace(r.rune)) break;
    text.remove_prefix(r.size);
  }
  while (!text.empty()) {
    // Step back to the start of the last code point (at most 4 bytes).
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    DecodedRune r = DecodeRune(text.substr(start));
    // With "a \x80" the step back stops at the blank, which decodes to 1 byte while 2 remain.
    // Without this check the blank would pass as white space and the stray byte would be cut off
    // in its place.
    if (r.size != text.size() - start) break;  // invalid tail: not white space
    if (!IsSpace(r.rune)) break;
    text.remove_suffix(r.size);
  }
  return text;
}

std::size_t FindAsciiControl(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up are negative and would pass as below 0x20 without
    // the cast.
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7f) return i;
  }
  return std::string_view::npos;
}

std::string ToLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

char32_t ToLowerRune(char32_t rune) {
  if (rune < 0x80) return rune >= 'A' && rune <= 'Z' ? rune + ('a' - 'A') : rune;
  const internal::CaseRange* end = internal::kLowerRanges + internal::kLowerRangesSize;
  // The first range that ends at or after rune.
  const internal::CaseRange* range = std::lower_bound(
      internal::kLowerRanges, end, rune, [](const internal::CaseRange& r, char32_t cp) { return r.hi < cp; });
  // Between lo and hi only every stride-th code point has a mapping: with lo U+0100 and stride 2,
  // U+0101 is at distance 1 and comes back unchanged.
  if (range == end || rune < range->lo || (rune - range->lo) % range->stride != 0) return rune;
  // Signed arithmetic, since delta may be negative: the Ohm sign U+2126 goes down to U+03C9.
  return static_cast<char32_t>(static_cast<int>(rune) + range->delta);
}

std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const DecodedRune r = DecodeRune(text);
    // The size tells a bad byte from an encoded U+FFFD, which has size 3 and must be copied whole.
    if (r.rune == kRuneError && r.size == 1) {
      out.push_back(text.front());  // not UTF-8: kept as it is
    } else {
      AppendRune(out, ToLowerRune(r.rune));
    }
    text.remove_prefix(r.size);
  }
  return out;
}

}  // namespace korvel::text
