#include "lib/timefmt/timefmt.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

namespace korvel::timefmt {
namespace {

class TimeFmtTest : public ::testing::Test {
 protected:
  void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

TEST_F(TimeFmtTest, FormatsLikeRFC3339Nano) {
  SetZone("UTC");
  auto t = ParseRFC3339("2026-12-15T06:32:44.500000000Z").value();
  EXPECT_EQ(FormatRFC3339Nano(t), "2026-12-15T06:32:44.5Z");
  EXPECT_EQ(FormatRFC3339Nano(ParseRFC3339("2026-12-15T06:32:44Z").value()), "2026-12-15T06:32:44Z");
  EXPECT_EQ(FormatRFC3339Nano(ParseRFC3339("2026-12-15T06:32:44.123456789Z").value()),
            "2026-12-15T06:32:44.123456789Z");
  EXPECT_EQ(FormatRFC3339Nano(ZeroTime()), "0001-01-01T00:00:00Z");

  SetZone("Asia/Shanghai");
  EXPECT_EQ(FormatRFC3339Nano(t), "2026-12-15T14:32:44.5+08:00");
  EXPECT_EQ(FormatRFC3339Nano(t, true), "2026-12-15T06:32:44.5Z");
  SetZone("America/St_Johns");
  EXPECT_EQ(FormatRFC3339Nano(t), "2026-12-15T03:02:44.5-03:30");
}

TEST_F(TimeFmtTest, ParsesOffsetsAndRejectsGarbage) {
  auto a = ParseRFC3339("2026-12-15T14:32:44+08:00").value();
  auto b = ParseRFC3339("2026-12-15T06:32:44Z").value();
  EXPECT_EQ(a, b);
  EXPECT_TRUE(IsZero(ParseRFC3339("0001-01-01T00:00:00Z").value()));
  for (const char* bad : {"", "2026-12-15", "2026-13-01T00:00:00Z", "2026-12-15T06:32:44", "2026-12-15T06:32:44.Z",
                          "2026-12-15T06:32:44Zjunk", "2026-02-30T00:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace korvel::timefmt
