// UTF-8 decoding with Go's rules, code point counts and terminal widths.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvel::text {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;
  std::size_t size;  // bytes used; 0 only for empty input
};

// The first code point of text. An invalid or truncated sequence, a surrogate
// or an overlong form gives {kRuneError, 1}, so every bad byte counts alone.
DecodedRune DecodeRune(std::string_view text);

bool IsValidUtf8(std::string_view text);
// Each invalid byte replaced by U+FFFD.
std::string ToValidUtf8(std::string_view text);
void AppendRune(std::string& out, char32_t rune);

// Code points in text, each invalid byte counting as one (Go's RuneCount).
std::size_t RuneCount(std::string_view text);

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the
// ASCII blank.
bool IsPrint(char32_t rune);

// Terminal columns: 2 for wide East Asian characters (East Asian Width W or
// F), 0 for combining marks, format and control characters, else 1 (also for
// ambiguous and neutral symbols such as U+2716).
int RuneWidth(char32_t rune);
// Columns the text takes on a terminal: the sum of RuneWidth, where a CSI
// escape sequence (such as a colour) takes none and an invalid byte one.
std::size_t DisplayWidth(std::string_view text);

}  // namespace korvel::text
