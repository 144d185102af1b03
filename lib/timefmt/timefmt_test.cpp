/*
 * Pins down the texts that the formatter writes and the two parsers accept, mostly by parsing a
 * text and formatting the result. Formatting a TimePoint depends on the process-wide TZ setting,
 * so tests choose a zone through the fixture, which clears it again afterwards. DateTime values
 * carry their own offset, and their test sets an unrelated local zone to show that it has no
 * influence.
 */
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
    // The C library may keep the zone it has already loaded, so a changed TZ takes effect for
    // certain only after tzset.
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
  // 06:32:44 less 3 h 30 min is 03:02:44. A negative offset with a half hour catches a sign
  // applied to the hours alone.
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

// A date-time keeps the zone it was written in, whatever the local zone, and
// holds every year of the layout.
TEST_F(TimeFmtTest, DateTimesKeepTheirZoneAndEveryYear) {
  SetZone("America/St_Johns");
  // With +14:00, the first midnight of year 0000 is 10:00 UTC on 31 December of the year before,
  // so the instant may lie outside the years that can be written.
  for (const char* text : {"2026-12-15T06:00:00+08:00", "2026-12-15T06:00:00.25-03:30", "2026-12-15T06:00:00Z",
                           "9999-12-31T23:59:59.999999999Z", "0000-01-01T00:00:00+14:00",
                           "0001-01-01T00:00:00Z"}) {
    auto parsed = ParseDateTime(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(FormatRFC3339Nano(*parsed), text);
  }
  EXPECT_EQ(*ParseDateTime("0001-01-01T00:00:00Z"), DateTime{});
  // A zero offset has one written form, so "+00:00" comes back as "Z".
  EXPECT_EQ(FormatRFC3339Nano(*ParseDateTime("2026-12-15T06:00:00+00:00")), "2026-12-15T06:00:00Z");

  // The same instant however it was written; the wall clock is the zone's.
  auto east = *ParseDateTime("2026-12-15T06:00:00+08:00");
  auto utc = *ParseDateTime("2026-12-14T22:00:00Z");
  EXPECT_EQ(east.seconds, utc.seconds);
  EXPECT_EQ(WallClockOf(east).day, 15u);
  EXPECT_EQ(WallClockOf(east).hours, 6);
  EXPECT_EQ(WallClockOf(utc).day, 14u);
  EXPECT_EQ(WallClockOf(utc).hours, 22);
  EXPECT_EQ(FormatRFC3339Nano(DateTimeOf(ParseRFC3339("2026-12-15T06:32:44.5Z").value(), std::chrono::hours(1))),
            "2026-12-15T07:32:44.5+01:00");

  EXPECT_FALSE(ParseDateTime("2026-12-15T06:00:00+0800"));
  // Time points end in 2262: such a year is refused there, not wrapped.
  EXPECT_EQ(ParseRFC3339("9999-12-31T23:59:59Z").error().What(),
            "parsing time \"9999-12-31T23:59:59Z\": year out of range");
}

}  // namespace
}  // namespace korvel::timefmt
