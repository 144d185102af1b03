// Small text operations with Go's definitions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvel::text {

// Go's unicode.IsSpace: \t \n \v \f \r, blank, U+0085, U+00A0 and the
// Unicode space separators (U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000).
bool IsSpace(char32_t rune);

// Go's strings.TrimSpace: white space (IsSpace) removed at both ends.
std::string_view TrimSpace(std::string_view text);

// Where the first ASCII control character (below U+0020, or DEL) stands in
// text, or npos. Of these an HTTP header value may hold only the tab.
std::size_t FindAsciiControl(std::string_view text);

// ASCII letters lowered; other bytes unchanged.
std::string ToLowerAscii(std::string_view text);

// Go's unicode.ToLower: Unicode's simple lower-case mapping of one code
// point ("É" to "é", "İ" to "i"), the same under every locale.
char32_t ToLowerRune(char32_t rune);
// Go's strings.ToLower: every code point lowered by ToLowerRune; bytes that
// are not UTF-8 stay as they are.
std::string ToLower(std::string_view text);

}  // namespace korvel::text
