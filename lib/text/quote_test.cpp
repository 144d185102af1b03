/*
 * Table-driven checks of the quoting and terminal-escaping functions, each row pairing an input
 * with the exact text expected. The quoting tables cover control bytes, invalid UTF-8 and
 * unprintable code points, then the choice between back quotes and double quotes, for single texts
 * and for lists. The last table runs each input through both escaping functions, whose results
 * differ only for line feeds and tabs.
 */
#include "lib/text/quote.h"

#include <gtest/gtest.h>

namespace korvel::text {
namespace {

// Expected texts are mostly raw literals, so a backslash in them is a real backslash in the
// output. The row that starts with a NUL gives its length, 4, because a std::string built from the
// bare literal would end at that NUL and be empty.
TEST(QuoteTest, EscapesLikeGo) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"\xe2\x82", R"("\xe2\x82")"},            // truncated sequence: each byte alone
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},    // encoded surrogate is invalid
      {"中文 é", "\"中文 é\""},                  // printable Unicode stays
      {"\u00a0\u3000", R"("\u00a0\u3000")"},    // spaces other than U+0020 are not printable
      {"\u200b\ufeff", R"("\u200b\ufeff")"},
      {"\U000e0001", R"("\U000e0001")"},
      {"\U0001f600\ufffd", "\"\U0001f600\ufffd\""},
      {"100%", R"("100%")"},
  };
  // The message shows the expected text, where control bytes are already spelled out as escapes.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.out;
}

// One character that back quotes cannot hold switches the whole text to double quotes: "line\n"
// comes out with its line feed escaped, while a tab stays raw between back quotes.
TEST(QuoteTest, BackquoteWhenTheTextCanStandInBackQuotes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"nosuch", "`nosuch`"},
      {"", "``"},
      {"tab\there", "`tab\there`"},
      {"中文", "`中文`"},
      {"a`b", R"("a`b")"},
      {"line\n", R"("line\n")"},
      {"\x7f", R"("\x7f")"},
      {"\xff", R"("\xff")"},
      {"\ufeffbom", R"("\ufeffbom")"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteBackquote(c.in), c.out) << c.out;
}

TEST(QuoteTest, ListsOfWords) {
  EXPECT_EQ(QuoteListBackquote({"nosuch"}), "[`nosuch`]");
  // The form is chosen word by word: x`y falls back to double quotes and its neighbours keep their
  // back quotes.
  EXPECT_EQ(QuoteListBackquote({"a", "b c", "x`y"}), "[`a` `b c` \"x`y\"]");
  EXPECT_EQ(QuoteListBackquote({}), "[]");
  EXPECT_EQ(QuoteList({"a", "\n"}), R"(["a" "\n"])");
}

// Code points right beside the escaped ranges, such as U+2027 before U+2028 and U+202F after
// U+202E, are listed as unchanged, so a range widened by one fails here.
TEST(EscapeControlsTest, NoControlCharacterReachesTheTerminal) {
  struct Case {
    std::string in;
    std::string one_line;   // EscapeControls
    std::string multiline;  // EscapeControlsKeepLines
  } cases[] = {
      {"", "", ""},
      {"Wiki 监控 é \\ \U0001f600 ✖", "Wiki 监控 é \\ \U0001f600 ✖", "Wiki 监控 é \\ \U0001f600 ✖"},
      {"\x1b]0;owned\a", R"(\x1b]0;owned\x07)", R"(\x1b]0;owned\x07)"},                    // OSC: window title
      {"\x1b[2J\x1b[31mred", R"(\x1b[2J\x1b[31mred)", R"(\x1b[2J\x1b[31mred)"},           // CSI: clear, colour
      {"a\a" "b\x7f", R"(a\x07b\x7f)", R"(a\x07b\x7f)"},                                    // BEL, DEL
      {std::string("nul\0", 4), R"(nul\x00)", R"(nul\x00)"},
      {"\u009b2J \u0085", R"(\u009b2J \u0085)", R"(\u009b2J \u0085)"},                     // C1 CSI and NEL as UTF-8
      {"\x9b" "2J", R"(\x9b2J)", R"(\x9b2J)"},                                                // a raw C1 byte
      {"one\ntwo\tthree\r\n", R"(one\x0atwo\x09three\x0d\x0a)", "one\ntwo\tthree\\x0d\n"},            // CR never kept
      {"\u200b\u3000", "\u200b\u3000", "\u200b\u3000"},                                    // not control characters
      // "invoice-\u202Efdp.exe" shows as "invoice-exe.pdf" where bidi is applied.
      {"invoice-\u202efdp.exe", R"(invoice-\u202efdp.exe)", R"(invoice-\u202efdp.exe)"},
      {"\u202a\u202b\u202c\u202d", R"(\u202a\u202b\u202c\u202d)", R"(\u202a\u202b\u202c\u202d)"},  // embeddings, PDF, LRO
      {"\u2066a\u2067b\u2068c\u2069", R"(\u2066a\u2067b\u2068c\u2069)", R"(\u2066a\u2067b\u2068c\u2069)"},  // isolates
      {"one\u2028two\u2029", R"(one\u2028two\u2029)", R"(one\u2028two\u2029)"},  // line and paragraph separators
      {"a\u200eb\u200fc\u061cd", R"(a\u200eb\u200fc\u061cd)", R"(a\u200eb\u200fc\u061cd)"},  // LRM, RLM, ALM
      {"\u061b\u061d\u200d\u2010\u2027\u202f\u2065\u206a", "\u061b\u061d\u200d\u2010\u2027\u202f\u2065\u206a",
       "\u061b\u061d\u200d\u2010\u2027\u202f\u2065\u206a"},  // neighbours stay
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeControls(c.in), c.one_line) << c.one_line;
    // The message uses one_line here too, because multiline may hold real line feeds and tabs.
    EXPECT_EQ(EscapeControlsKeepLines(c.in), c.multiline) << c.one_line;
  }
}

}  // namespace
}  // namespace korvel::text
