#include "lib/text/utf8.h"

#include <gtest/gtest.h>

#include "lib/text/pad.h"

namespace korvel::text {
namespace {

TEST(Utf8Test, DecodeRefusesWhatGoRefuses) {
  struct Case {
    std::string in;
    char32_t rune;
    std::size_t size;
  } cases[] = {
      {"a", 'a', 1},
      {"\xc3\xa9", 0xE9, 2},
      {"\xe4\xb8\xad", 0x4E2D, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xc0\xaf", kRuneError, 1},          // overlong
      {"\xe0\x80\xaf", kRuneError, 1},      // overlong
      {"\xed\xa0\x80", kRuneError, 1},      // surrogate
      {"\xf4\x90\x80\x80", kRuneError, 1},  // past U+10FFFF
      {"\xe4\xb8", kRuneError, 1},          // truncated
      {"\x80", kRuneError, 1},
      {"\xef\xbf\xbd", kRuneError, 3},  // a real U+FFFD
  };
  for (const auto& c : cases) {
    DecodedRune r = DecodeRune(c.in);
    EXPECT_EQ(r.rune, c.rune) << c.in;
    EXPECT_EQ(r.size, c.size) << c.in;
  }
  EXPECT_EQ(ToValidUtf8("a\xe4\xb8" "b"), "a\ufffd\ufffd" "b");
  EXPECT_TRUE(IsValidUtf8("中文"));
  EXPECT_FALSE(IsValidUtf8("\xe4\xb8"));
}

TEST(Utf8Test, CodePointsAndColumns) {
  struct Case {
    std::string in;
    std::size_t runes;
    std::size_t columns;
  } cases[] = {
      {"", 0, 0},
      {"abc", 3, 3},
      {"中文abc", 5, 7},
      {"ｆｕｌｌ", 4, 8},  // fullwidth forms
      {"e\u0301", 2, 1},   // combining accent takes no column
      {"\U0001f600", 1, 2},
      {"\xff", 1, 1},
      {"한국어", 3, 6},
      {"\u1100\u1161", 2, 2},                // a Hangul syllable of jamo: the vowel joins it
      {"\u3000\uff01\uffe0", 3, 6},          // ideographic space, fullwidth punctuation and sign
      {"\u303f\u3001", 2, 3},                 // the half-fill space is neutral, the comma wide
      {"\U00020000\U0001f300", 2, 4},         // supplementary ideograph, emoji
      {"a\u0301\u1ab0\u20d0\ufe20", 5, 1},  // combining marks
      {"a\u200b\u200d\u200fb", 5, 2},        // zero-width characters
      {"✖ ✔ ⚠", 5, 5},                       // neutral symbols take one column
      {"\u2705", 1, 2},                        // an emoji-presentation check mark is wide
      {"\x1b[38;5;46m✔ 正常\x1b[0m", 18, 6},  // our colours take no column
      {"名字x\x1b[1", 6, 5},                    // a cut-off escape sequence counts nothing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RuneCount(c.in), c.runes) << c.in;
    EXPECT_EQ(DisplayWidth(c.in), c.columns) << c.in;
  }
}

TEST(PadTest, CodePointsOrColumns) {
  EXPECT_EQ(PadRight("名字", 6), "名字    ");
  EXPECT_EQ(PadRight("名字", 6, Measure::kDisplayWidth), "名字  ");
  EXPECT_EQ(PadLeft("名字", 6, Measure::kDisplayWidth), "  名字");
  EXPECT_EQ(PadLeft("ab", 3), " ab");
  EXPECT_EQ(PadRight("toolong", 3), "toolong");
}

}  // namespace
}  // namespace korvel::text
