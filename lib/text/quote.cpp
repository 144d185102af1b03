/*
 * Makes text printable, either as a quoted literal or as plain text in which only control and
 * reordering characters are escaped. The escaping loops take one character at a time from
 * DecodeRune and write a byte that isn't valid UTF-8 as \x with its own value. The list functions
 * apply one of the quoting functions to each word.
 */
#include "lib/text/quote.h"

#include "lib/text/utf8.h"

namespace korvel::text {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Writes exactly the given number of hex digits, highest first and padded with zeros: the value
// 0xA with 2 digits gives "0a".
void AppendHexEscape(std::string& out, char prefix, std::uint32_t value, int digits) {
  out.push_back('\\');
  out.push_back(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kLowerHex[value >> shift & 0xF]);
}

void AppendEscapedRune(std::string& out, char32_t rune) {
  // The quote and the backslash are printable, so they must be caught before the IsPrint test,
  // which would let them through bare.
  if (rune == '"' || rune == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(rune));
    return;
  }
  if (IsPrint(rune)) {
    AppendRune(out, rune);
    return;
  }
  switch (rune) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (rune < ' ' || rune == 0x7F) {
    AppendHexEscape(out, 'x', rune, 2);
  } else if (rune < 0x10000) {
    AppendHexEscape(out, 'u', rune, 4);
  } else {
    AppendHexEscape(out, 'U', rune, 8);
  }
}

// Words are separated by one blank, and an empty list gives "[]". The quotes are what keeps a word
// with blanks apart from two words: ["a" "b c"].
std::string JoinList(const std::vector<std::string>& words, std::string (*quote)(std::string_view)) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += quote(words[i]);
  }
  out.push_back(']');
  return out;
}

// Covers the ASCII controls, DEL and the second control block U+0080 to U+009F.
bool IsControl(char32_t rune) { return rune < 0x20 || (rune >= 0x7F && rune < 0xA0); }

// The bidi controls (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069)
// reorder the text around them on terminals that apply the Unicode bidi
// algorithm, so a name can show as another and drag the cells beside it; the
// line and paragraph separators (U+2028, U+2029) break a line where no line
// feed is.
bool Reorders(char32_t rune) {
  return rune == 0x061C || rune == 0x200E || rune == 0x200F || (rune >= 0x202A && rune <= 0x202E) ||
         (rune >= 0x2066 && rune <= 0x2069) || rune == 0x2028 || rune == 0x2029;
}

std::string Escaped(std::string_view text, bool keep_lines) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    DecodedRune r = DecodeRune(text);
    // The size tells a broken byte from a U+FFFD that really stands in the text, which is three
    // bytes long and is copied like other characters.
    if (r.rune == kRuneError && r.size == 1) {
      AppendHexEscape(out, 'x', static_cast<unsigned char>(text[0]), 2);
    } else if ((!IsControl(r.rune) && !Reorders(r.rune)) || (keep_lines && (r.rune == '\n' || r.rune == '\t'))) {
      out.append(text.substr(0, r.size));
    } else {
      AppendHexEscape(out, r.rune < 0x80 ? 'x' : 'u', r.rune, r.rune < 0x80 ? 2 : 4);
    }
    text.remove_prefix(r.size);
  }
  return out;
}

}  // namespace

std::string EscapeControls(std::string_view text) { return Escaped(text, false); }

// Only line feeds and tabs are kept; a carriage return is still escaped.
std::string EscapeControlsKeepLines(std::string_view text) { return Escaped(text, true); }

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    DecodedRune r = DecodeRune(text);
    if (r.rune == kRuneError && r.size == 1) {
      // The value comes from the text, because r.rune holds only the replacement character here.
      AppendHexEscape(out, 'x', static_cast<unsigned char>(text[0]), 2);
    } else {
      AppendEscapedRune(out, r.rune);
    }
    text.remove_prefix(r.size);
  }
  out.push_back('"');
  return out;
}

bool CanBackquote(std::string_view text) {
  while (!text.empty()) {
    DecodedRune r = DecodeRune(text);
    text.remove_prefix(r.size);
    if (r.size > 1) {
      // U+FEFF, the byte order mark, is invisible, so a raw literal would hide it.
      if (r.rune == 0xFEFF) return false;
      continue;
    }
    // Only single bytes reach this point, so this is a broken byte. A real U+FFFD has already
    // passed above.
    if (r.rune == kRuneError) return false;
    // A tab may stay, but a line feed or a backquote in the text forces the double-quoted form.
    if ((r.rune < ' ' && r.rune != '\t') || r.rune == '`' || r.rune == 0x7F) return false;
  }
  return true;
}

std::string QuoteBackquote(std::string_view text) {
  if (!CanBackquote(text)) return Quote(text);
  std::string out = "`";
  out += text;
  out.push_back('`');
  return out;
}

std::string QuoteList(const std::vector<std::string>& words) { return JoinList(words, Quote); }

std::string QuoteListBackquote(const std::vector<std::string>& words) {
  return JoinList(words, QuoteBackquote);
}

}  // namespace korvel::text
