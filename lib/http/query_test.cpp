/*
 * Checks what ParseQuery splits, decodes and drops, and that it undoes QueryEscape.
 */
#include "lib/http/query.h"

#include <gtest/gtest.h>

namespace korvel::http {
namespace {

TEST(QueryTest, ParseQueryDecodesFormsAsGoDoes) {
  // %26 turns into "&" only after the split, so it stays inside the first value of code.
  auto q = ParseQuery("code=a+b%26c&code=second&bad=%zz&semi=a;b&&empty=&flag");
  EXPECT_EQ(q["code"], (std::vector<std::string>{"a b&c", "second"}));
  EXPECT_FALSE(q.contains("bad"));
  EXPECT_FALSE(q.contains("semi"));
  EXPECT_EQ(q["empty"], std::vector<std::string>{""});
  EXPECT_EQ(q["flag"], std::vector<std::string>{""});
}

TEST(QueryTest, EscapeRoundTrips) {
  // The é is two bytes in UTF-8, hence %C3%A9.
  const std::string text = "a b&c=d/é~_.-%";
  EXPECT_EQ(QueryEscape(text), "a+b%26c%3Dd%2F%C3%A9~_.-%25");
  EXPECT_EQ(ParseQuery("k=" + QueryEscape(text))["k"], std::vector<std::string>{text});
}

}  // namespace
}  // namespace korvel::http
