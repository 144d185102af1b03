/*
 * Checks Parse and Compare together on a table of version pairs, then checks that Parse refuses a
 * list of malformed texts.
 */
#include "lib/semver/semver.h"

#include <gtest/gtest.h>

namespace korvel::semver {
namespace {

// Both texts must parse, since value() is called without a check.
int CompareText(std::string_view a, std::string_view b) { return Compare(Parse(a).value(), Parse(b).value()); }

TEST(SemverTest, Ordering) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.5.2", "v1.6.0", -1},
      {"1.5.2", "1.5", 1},
      {"1.5.0", "1.5", 0},
      {"1", "1.0.0", 0},
      {"1.5.2-rc.1", "1.5.2", -1},
      {"1.5.2+build7", "1.5.2", 0},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0-beta.11", 1},
      {"01.02.03", "1.2.3", 0},
      {"10.0.0", "9.99.99", 1},
  };
  // "beta.2" against "beta.11" passes only if numeric identifiers compare by value, as plain text
  // order would reverse them.
  for (const auto& c : cases) EXPECT_EQ(CompareText(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(SemverTest, RejectsMalformed) {
  for (const char* bad : {"", "v", "vv1.0.0", "1.5.2-rc.01", "1.2.3.4", "1..2", "a.b.c", "1.0.0-", "1.0.0+", "1.0.0-a_b",
                          "1.0.0-rc..1", " 1.0.0", "-1.0.0"}) {
    EXPECT_FALSE(Parse(bad)) << bad;
  }
  // The message quotes the whole input, not the identifier that failed.
  EXPECT_EQ(Parse("1.5.2-rc.01").error().What(), "invalid semantic version \"1.5.2-rc.01\"");
}

}  // namespace
}  // namespace korvel::semver
