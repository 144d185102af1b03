/*
 * Checks trimming and lower-casing against tables of input and expected output, with emphasis on
 * text beyond ASCII and on bytes that are not UTF-8, which must survive both operations.
 */
#include "lib/text/strings.h"

#include <gtest/gtest.h>

namespace korvel::text {
namespace {

TEST(TrimSpaceTest, TrimsUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {" \t\n yes \r\n", "yes"},
      {"\u00a0\u3000on\u2003", "on"},
      {"a b", "a b"},
      {"  \xff ", "\xff"},        // an invalid byte is not white space
      {"x\xe4\xb8", "x\xe4\xb8"},  // nor is a truncated sequence at the end
      {" 中 ", "中"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.out) << c.in;
  // The two bytes of Ä lie outside A to Z, so the ASCII version leaves them alone, unlike ToLower
  // in the next test.
  EXPECT_EQ(ToLowerAscii("YeS Ä"), "yes Ä");
}

// Each code point is mapped without regard to its neighbours, so the last Σ of a word becomes σ
// and not the final form ς. The byte length may shrink: the three-byte Kelvin sign becomes a
// one-byte k.
TEST(ToLowerTest, LowersEveryScriptWithTheSimpleMapping) {
  struct Case {
    std::string name;
    std::string in;
    std::string out;
  } cases[] = {
      {"ASCII", "YeS, No!", "yes, no!"},
      {"Latin-1", "ÉCOLE.corp Ä", "école.corp ä"},
      {"every other code point (Latin Extended-A)", "ĀāĮį", "āāįį"},
      {"dotted capital I: one code point", "İSTANBUL", "istanbul"},
      {"Greek: no final form", "ΣΟΦΊΑΣ", "σοφίασ"},
      {"Cyrillic", "МОСКВА", "москва"},
      {"Kelvin and Ohm signs", "\u212A\u2126", "kω"},
      {"full width", "ＡＢＣ", "ａｂｃ"},
      {"beyond the BMP (Deseret)", "\U00010400", "\U00010428"},
      {"title case", "ǅ", "ǆ"},
      {"no lower case of its own", "ß 中文 ❤", "ß 中文 ❤"},
      {"bytes that are not UTF-8 stay", "A\xff" "B\xc3", "a\xff" "b\xc3"},
      {"an encoded U+FFFD stays", "\uFFFDX", "\uFFFDx"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToLower(c.in), c.out) << c.name;
  EXPECT_EQ(ToLowerRune(U'\u0101'), U'\u0101') << "a code point a stride-2 run skips";
  // The highest code point has no lower case and must come back as it is.
  EXPECT_EQ(ToLowerRune(0x10FFFF), 0x10FFFFu);
}

}  // namespace
}  // namespace korvel::text
