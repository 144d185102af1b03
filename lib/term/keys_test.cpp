/*
 * Tests the decoder in two ways: a table of complete inputs, each decoded by a single Feed with
 * nothing left pending, and one decoder fed piece by piece, which gives no key until the last byte
 * or a Flush arrives.
 */
#include "lib/term/keys.h"

#include <gtest/gtest.h>

namespace korvel::term {
namespace {

TEST(KeyDecoderTest, DecodesKeysAndSequences) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<Key> want;
  } cases[] = {
      {"text joins", "ab中", {{KeyType::kRunes, "ab中"}}},
      {"enter and ctrl-c", "x\r\x03", {{KeyType::kRunes, "x"}, {KeyType::kEnter, ""}, {KeyType::kCtrlC, ""}}},
      {"arrows", "\x1b[A\x1b[B\x1bOC\x1b[D", {{KeyType::kUp, ""}, {KeyType::kDown, ""}, {KeyType::kRight, ""}, {KeyType::kLeft, ""}}},
      {"delete and home", "\x1b[3~\x1b[H", {{KeyType::kDelete, ""}, {KeyType::kHome, ""}}},
      {"backspace", "\x7f", {{KeyType::kBackspace, ""}}},
      {"esc then letter", "\x1bq", {{KeyType::kEscape, ""}, {KeyType::kRunes, "q"}}},
  };
  for (const auto& c : cases) {
    // A fresh decoder for each case keeps leftover bytes from spilling into the next.
    KeyDecoder decoder;
    EXPECT_EQ(decoder.Feed(c.input), c.want) << c.name;
    EXPECT_FALSE(decoder.HasPending()) << c.name;
  }
}

TEST(KeyDecoderTest, SplitInputWaitsForTheRest) {
  KeyDecoder decoder;
  // ESC may still begin a sequence, so Feed holds it back; further down only Flush turns it into
  // kEscape.
  EXPECT_TRUE(decoder.Feed("\x1b").empty());
  EXPECT_TRUE(decoder.Feed("[").empty());
  EXPECT_EQ(decoder.Feed("A"), (std::vector<Key>{{KeyType::kUp, ""}}));
  // 0xE4 announces three bytes, so these two wait for the third.
  EXPECT_TRUE(decoder.Feed("\xe4\xb8").empty());  // half of 中
  EXPECT_EQ(decoder.Feed("\xad"), (std::vector<Key>{{KeyType::kRunes, "中"}}));
  EXPECT_TRUE(decoder.Feed("\x1b").empty());
  EXPECT_EQ(decoder.Flush(), (std::vector<Key>{{KeyType::kEscape, ""}}));
}

}  // namespace
}  // namespace korvel::term
