/*
 * Decodes, validates, repairs and encodes UTF-8, and measures text in code points and terminal
 * columns. DecodeRune is the base: the loops over text take its size off the front until nothing
 * is left, which ends because a non-empty text gives a size of at least 1. A bad byte is known by
 * kRuneError with size 1, since an encoded U+FFFD has size 3. Printability and width come from
 * range tables searched by InRanges.
 */
#include "lib/text/utf8.h"

#include <algorithm>

#include "lib/text/unicode_tables.h"

namespace korvel::text {
namespace {

// Binary search for the last range that starts at or before rune, the only one that can hold it.
// The ranges must be sorted by lo and must not overlap.
bool InRanges(const internal::CodePointRange* ranges, std::size_t size, char32_t rune) {
  const internal::CodePointRange* end = ranges + size;
  const internal::CodePointRange* it = std::upper_bound(
      ranges, end, rune, [](char32_t r, const internal::CodePointRange& range) { return r < range.lo; });
  // The rune lies before the first range, and stepping back would leave the array.
  if (it == ranges) return false;
  --it;
  return rune <= it->hi;
}

bool IsContinuation(unsigned char byte, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
  return byte >= lo && byte <= hi;
}

}  // namespace

DecodedRune DecodeRune(std::string_view text) {
  if (text.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return {b0, 1};
  constexpr DecodedRune kBad{kRuneError, 1};
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };

  // Lead bytes C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    // The length is tested first, so at() does not read past the end; the longer forms below do
    // the same.
    if (text.size() < 2 || !IsContinuation(at(1))) return kBad;
    // C3 A9 gives 3 << 6 | 0x29 = 0xE9.
    return {static_cast<char32_t>((b0 & 0x1F) << 6 | (at(1) & 0x3F)), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // The second byte's range excludes overlong forms (E0) and surrogates (ED).
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    // E0 80 AF fails because 80 is below A0, and ED A0 80 because A0 is above 9F.
    if (text.size() < 3 || !IsContinuation(at(1), lo, hi) || !IsContinuation(at(2))) return kBad;
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (at(1) & 0x3F) << 6 | (at(2) & 0x3F)), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // Overlong forms (F0) and code points past U+10FFFF (F4) are refused.
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (text.size() < 4 || !IsContinuation(at(1), lo, hi) || !IsContinuation(at(2)) ||
        !IsContinuation(at(3))) {
      return kBad;
    }
    return {static_cast<char32_t>((b0 & 0x07) << 18 | (at(1) & 0x3F) << 12 | (at(2) & 0x3F) << 6 |
                                  (at(3) & 0x3F)),
            4};
  }
  // Reached by a stray continuation byte, C0, C1 and F5 to FF.
  return kBad;
}

bool IsValidUtf8(std::string_view text) {
  while (!text.empty()) {
    DecodedRune r = DecodeRune(text);
    if (r.rune == kRuneError && r.size == 1) return false;
    text.remove_prefix(r.size);
  }
  return true;
}

std::string ToValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    DecodedRune r = DecodeRune(text);
    if (r.rune == kRuneError && r.size == 1) {
      // Three bytes replace one, so out may grow past the reserved size.
      AppendRune(out, kRuneError);
    } else {
      out.append(text.substr(0, r.size));
    }
    text.remove_prefix(r.size);
  }
  return out;
}

void AppendRune(std::string& out, char32_t rune) {
  // Surrogates and values past U+10FFFF have no valid encoding, so U+FFFD is written in their
  // place.
  if (rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) rune = kRuneError;
  if (rune < 0x80) {
    out.push_back(static_cast<char>(rune));
  } else if (rune < 0x800) {
    // U+00E9 becomes C0 | 3 = C3, then 80 | 29 = A9.
    out.push_back(static_cast<char>(0xC0 | rune >> 6));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else if (rune < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | rune >> 12));
    out.push_back(static_cast<char>(0x80 | (rune >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | rune >> 18));
    out.push_back(static_cast<char>(0x80 | (rune >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  }
}

std::size_t RuneCount(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    text.remove_prefix(DecodeRune(text).size);
    ++count;
  }
  return count;
}

bool IsPrint(char32_t rune) {
  if (rune < 0x80) return rune >= 0x20 && rune < 0x7F;
  return InRanges(internal::kPrintRanges, internal::kPrintRangesSize, rune);
}

int RuneWidth(char32_t rune) {
  if (rune >= 0x20 && rune < 0x7F) return 1;
  // Tested before the wide ranges, so a code point found in both tables takes no column.
  if (InRanges(internal::kZeroWidthRanges, internal::kZeroWidthRangesSize, rune)) return 0;
  if (InRanges(internal::kWideRanges, internal::kWideRangesSize, rune)) return 2;
  return 1;
}

std::size_t DisplayWidth(std::string_view text) {
  std::size_t width = 0;
  while (!text.empty()) {
    // Must come before decoding, or the visible characters of a colour sequence, such as "[1m",
    // would count as three columns.
    if (text.size() >= 2 && text[0] == '\x1b' && text[1] == '[') {
      // Parameters and intermediates up to the final byte.
      std::size_t end = 2;
      while (end < text.size() && !(text[end] >= '@' && text[end] <= '~')) ++end;
      // In a sequence cut off by the end of the text, end equals the size and end + 1 would go
      // past it; then the whole rest is dropped.
      text.remove_prefix(std::min(end + 1, text.size()));
      continue;
    }
    DecodedRune r = DecodeRune(text);
    width += (r.rune == kRuneError && r.size == 1) ? 1 : static_cast<std::size_t>(RuneWidth(r.rune));
    text.remove_prefix(r.size);
  }
  return width;
}

}  // namespace korvel::text
