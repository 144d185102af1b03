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
  EXPECT_EQ(ToLowerAscii("YeS Ä"), "yes Ä");
}

}  // namespace
}  // namespace korvel::text
