// Redaction of secrets in console lines.
#include <re2/re2.h>

#include <utility>

#include "cli/internal/logger/logger.h"
#include "lib/text/quote.h"
#include "lib/text/strings.h"

namespace korvel::cli::logger {
namespace {

struct Pattern {
  RE2 re;
  const char* rewrite;
};

RE2::Options Latin1() {
  RE2::Options options;
  // Byte-wise, so the key block is found even when it holds invalid UTF-8.
  options.set_encoding(RE2::Options::EncodingLatin1);
  return options;
}

// RE2 runs in linear time without recursion: a long line cannot exhaust the
// stack as a backtracking engine can.
struct Patterns {
  Pattern pem{RE2(R"(-----BEGIN [A-Z ]*PRIVATE KEY-----[\s\S]*?-----END [A-Z ]*PRIVATE KEY-----)", Latin1()),
              "[REDACTED PRIVATE KEY]"};
  Pattern bearer{RE2(R"((?i)(bearer\s+)[A-Za-z0-9_\-\.]{12,})"), "\\1[REDACTED TOKEN]"};
  Pattern secret{
      RE2(R"re((?i)(["']?(?:sessionToken|token|apiKey|secret|password)["']?\s*[:=]\s*["']?)[A-Za-z0-9_\-\.]{8,}(["']?))re"),
      "\\1[REDACTED]\\2"};
};

const Patterns& GetPatterns() {
  static const Patterns patterns;
  return patterns;
}

// Whether text holds a word without which no pattern matches: most lines
// hold none and skip the patterns, and the loading of RE2. Case is ignored as
// the patterns' (?i) does, where the only letters beyond ASCII that fold to
// ASCII ones are U+017F (to s) and U+212A (to k).
bool MayHoldSecret(std::string_view text) {
  std::string folded = text::ToLowerAscii(text);
  for (auto [letter, ascii] : {std::pair<std::string_view, char>{"\xC5\xBF", 's'}, {"\xE2\x84\xAA", 'k'}}) {
    for (size_t at = folded.find(letter); at != std::string::npos; at = folded.find(letter, at + 1)) {
      folded.replace(at, letter.size(), 1, ascii);
    }
  }
  for (std::string_view word : {"private key", "bearer", "token", "apikey", "secret", "password"}) {
    if (folded.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string Sanitize(std::string_view text) {
  std::string out(text);
  if (MayHoldSecret(out)) {
    const Patterns& p = GetPatterns();
    for (const Pattern* pattern : {&p.pem, &p.bearer, &p.secret}) {
      RE2::GlobalReplace(&out, pattern->re, pattern->rewrite);
    }
  }
  return text::EscapeControlsKeepLines(out);
}

}  // namespace korvel::cli::logger
