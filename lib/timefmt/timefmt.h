// Date-times as JSON and log texts write them: RFC 3339 with a fraction of up
// to nine digits, trailing zeros dropped (Go's RFC3339Nano layout).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace korvel::timefmt {

using TimePoint = std::chrono::system_clock::time_point;

// A date-time as a record wrote it: the instant in any year RFC 3339 can
// write (0000 to 9999) and the zone offset it was written with, so that it
// can be shown in that zone and written back as it came. The default is the
// zero time of the records, 0001-01-01T00:00:00Z.
struct DateTime {
  std::chrono::sys_seconds seconds{std::chrono::sys_days(std::chrono::year(1) / 1 / 1)};  // whole seconds, UTC
  std::chrono::nanoseconds fraction{0};  // 0 to 999 999 999
  std::chrono::seconds offset{0};        // east of UTC

  bool operator==(const DateTime&) const = default;
};

// t as a date-time written with that offset east of UTC; t is not ZeroTime().
DateTime DateTimeOf(TimePoint t, std::chrono::seconds offset = std::chrono::seconds(0));

// The date and time of day that t shows on the clock of its own zone.
struct WallClock {
  int year = 1;
  unsigned month = 1, day = 1;
  long hours = 0, minutes = 0, seconds = 0;
};
WallClock WallClockOf(const DateTime& t);

// "2026-12-15T06:32:44.5+01:00" in the local zone (the TZ setting), or with
// "Z" when utc is true or the local offset is zero.
std::string FormatRFC3339Nano(TimePoint t, bool utc = false);
// The same layout in the date-time's own offset ("Z" for a zero offset).
std::string FormatRFC3339Nano(const DateTime& t);

// Parses RFC 3339 with or without a fraction, "Z" or a numeric offset.
Result<TimePoint> ParseRFC3339(std::string_view text);
// The same texts, keeping the offset, for years the time points cannot hold.
Result<DateTime> ParseDateTime(std::string_view text);

// The zero time of the JSON records, written 0001-01-01T00:00:00Z. Other
// time points must lie between the years 1678 and 2261.
TimePoint ZeroTime();
bool IsZero(TimePoint t);

}  // namespace korvel::timefmt
