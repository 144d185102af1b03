// Date-times as JSON and log texts write them: RFC 3339 with a fraction of up
// to nine digits, trailing zeros dropped (Go's RFC3339Nano layout).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace korvel::timefmt {

using TimePoint = std::chrono::system_clock::time_point;

// "2026-12-15T06:32:44.5+01:00" in the local zone (the TZ setting), or with
// "Z" when utc is true or the local offset is zero.
std::string FormatRFC3339Nano(TimePoint t, bool utc = false);

// Parses RFC 3339 with or without a fraction, "Z" or a numeric offset.
Result<TimePoint> ParseRFC3339(std::string_view text);

// The zero time of the JSON records, written 0001-01-01T00:00:00Z. Other
// times must lie between the years 1678 and 2261.
TimePoint ZeroTime();
bool IsZero(TimePoint t);

}  // namespace korvel::timefmt
