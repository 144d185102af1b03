// Durations written and read as Go's time package does ("1m30s", "500ms").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace korvel::text {

// "0s", "1.5µs", "500ms", "2s", "1m30s", "10m0s", "1h0m0s", "-2s": below one
// second the largest of ns, µs, ms that fits; from one second on hours,
// minutes and seconds with a fraction, trailing zeros left out.
std::string FormatDuration(std::chrono::nanoseconds duration);

// A signed sequence of decimal numbers with optional fraction, each with a
// unit: "ns", "us", "µs", "μs", "ms", "s", "m", "h" ("300ms", "-1.5h",
// "2h45m"). "0" alone needs no unit. Errors are Go's texts:
// time: invalid duration "x", time: missing unit in duration "1",
// time: unknown unit "d" in duration "1d".
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace korvel::text
