/*
 * Runs a table of tab-separated texts through TabWriter and compares the aligned output. Every row
 * is written twice, once in a single call and once byte by byte, because the result must not
 * depend on how the input is split between calls.
 */
#include "lib/text/tabwriter.h"

#include <gtest/gtest.h>

namespace korvel::text {
namespace {

struct Case {
  const char* name;
  int minwidth, tabwidth, padding;
  char padchar;
  std::string in;
  std::string out;
};

// The sink appends to the local out, which outlives the writer.
std::string Align(const Case& c, bool byte_by_byte) {
  std::string out;
  TabWriter w([&](std::string_view s) { out += s; }, c.minwidth, c.tabwidth, c.padding, c.padchar);
  if (byte_by_byte) {
    // This cuts multi-byte characters and colour sequences apart. It works because Write copies
    // the bytes and measures a cell only when its terminator arrives.
    for (char ch : c.in) w.Write(std::string_view(&ch, 1));
  } else {
    w.Write(c.in);
  }
  // Needed before out is read: lines with tabs stay buffered, as a later line may still widen
  // their columns.
  w.Flush();
  return out;
}

// In "two columns" the first column is max(1, 4) + 2 = 6 wide, so "a" gets 5 blanks. In "fill with
// tabs" 9 + 1 = 10 is rounded up to 16, so "a" needs two tabs and the nine c's one.
TEST(TabWriterTest, AlignsAsGo) {
  const Case cases[] = {
      {"empty", 0, 8, 2, ' ', "", ""},
      {"only line feeds", 0, 8, 2, ' ', "\n\n\n", "\n\n\n"},
      {"no tabs", 0, 8, 2, ' ', "a\nb\nc", "a\nb\nc"},
      {"two columns", 0, 8, 2, ' ', "a\tbbb\tc\naaaa\tb\tc\n", "a     bbb  c\naaaa  b    c\n"},
      {"wide row widens the header", 0, 8, 2, ' ', "ID\tNAME\n12345678\tx\n",
       "ID        NAME\n12345678  x\n"},
      {"line without tab ends the block", 0, 8, 2, ' ', "a\tb\nxxxxxxxx\naaaa\tb\n",
       "a  b\nxxxxxxxx\naaaa  b\n"},
      {"terminal columns, not code points", 0, 8, 2, ' ', "名字\t值\nab\tc\n", "名字  值\nab    c\n"},
      {"full-width, combining, emoji", 0, 8, 1, '.', "ｆｕｌｌ\tx\ne\u0301\ty\n\U0001f600\tz\n",
       "ｆｕｌｌ.x\ne\u0301........y\n\U0001f600.......z\n"},
      {"colours take no column", 0, 8, 1, '.', "\x1b[1mbold\x1b[0m\tx\nab\ty\n", "\x1b[1mbold\x1b[0m.x\nab...y\n"},
      {"invalid byte counts one", 0, 8, 1, '.', "\xff\tx\nab\ty\n", "\xff..x\nab.y\n"},
      {"empty cells", 0, 8, 2, ' ', "a\t\tc\n\tb\tc\n", "a     c\n   b  c\n"},
      {"unterminated last line", 0, 8, 2, ' ', "a\tb", "a  b"},
      {"minimum width", 5, 8, 0, '.', "a\tb\n", "a....b\n"},
      {"fill with tabs", 0, 8, 1, '\t', "a\tb\nccccccccc\td\n", "a\t\tb\nccccccccc\td\n"},
      {"form feed ends blocks", 0, 8, 2, ' ', "a\tb\fccc\td\n", "a  b\nccc  d\n"},
      {"deeper columns in sub-blocks", 0, 8, 1, '.', "a\tb\tc\naa\tbbb\ncc\td\teeee\n",
       "a..b.c\naa.bbb\ncc.d.eeee\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Align(c, false), c.out) << c.name;
    EXPECT_EQ(Align(c, true), c.out) << c.name << " (byte by byte)";
  }
}

}  // namespace
}  // namespace korvel::text
