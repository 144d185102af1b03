/*
 * Checks where a cut falls and how many bytes it reports, through the overload that takes a whole
 * text and hands it on with its size.
 */
#include "lib/text/cut.h"

#include <gtest/gtest.h>

namespace korvel::text {
namespace {

TEST(CutLongTextTest, KeepsAtMostTheBudgetOnACharacterBoundary) {
  // "ab中cd" has 7 bytes. With a budget of 3, index 3 is the second byte of "中", so the cut backs
  // off to index 2 and 7 - 2 = 5 bytes are reported. The byte 0xff doesn't have the form of a
  // continuation byte, so a cut right before it stays.
  struct Case {
    const char* name;
    std::string in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"shorter stays", "abc", 4, "abc"},
      {"exactly the budget stays", "abcd", 4, "abcd"},
      {"one byte over", "abcde", 4, "abcd [... 1 bytes cut]"},
      // "中" is three bytes: a cut inside it drops the whole character.
      {"inside a character", "ab中cd", 3, "ab [... 5 bytes cut]"},
      {"inside a character, at its last byte", "ab中cd", 4, "ab [... 5 bytes cut]"},
      {"right after a character", "ab中cd", 5, "ab中 [... 2 bytes cut]"},
      {"a character that starts the text", "中文", 2, " [... 6 bytes cut]"},
      {"invalid bytes count as characters", "a\xff\xfe", 2, "a\xff [... 1 bytes cut]"},
  };
  for (const Case& c : cases) EXPECT_EQ(CutLongText(c.in, c.max), c.out) << c.name;
}

}  // namespace
}  // namespace korvel::text
