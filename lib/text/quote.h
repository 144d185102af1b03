// Quoting as Go's fmt prints %q and %#q, and escaping of outside text for a
// terminal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvel::text {

// %q: double quotes; \a \b \f \n \r \t \v, \\ and \" escaped; other
// unprintable code points as \xXX (below U+0020 and U+007F), \uXXXX or
// \UXXXXXXXX; each invalid UTF-8 byte as \xXX; printable Unicode kept.
std::string Quote(std::string_view text);

// Whether text can stand between back quotes unchanged: valid UTF-8, no
// control character but tab, no back quote, no U+FEFF.
bool CanBackquote(std::string_view text);

// %#q: `text` when CanBackquote, else Quote(text).
std::string QuoteBackquote(std::string_view text);

// %q and %#q of a list of words: "[w1 w2 ...]", each word quoted.
std::string QuoteList(const std::vector<std::string>& words);
std::string QuoteListBackquote(const std::vector<std::string>& words);

// Text from outside (a portal, the engine, a log file) made safe to print on
// a terminal: C0 controls and DEL as \xXX, C1 controls as \u00XX and each
// invalid UTF-8 byte as \xXX, so that no escape sequence in it reaches the
// terminal; the bidi controls (marks, embeddings, overrides and isolates) and
// the line and paragraph separators as \u200f, \u202e, \u2066, \u2028 ...,
// so that none reorders or breaks what follows. Everything else, backslashes too, stays as it is.
// Escape such a value before styling it: our own colours are escape sequences.
std::string EscapeControls(std::string_view text);
// The same for texts that are multi-line by design: line feeds and tabs stay.
std::string EscapeControlsKeepLines(std::string_view text);

}  // namespace korvel::text
