// Time texts of the engine's log lines, log entries and status records.
#pragma once

#include <chrono>
#include <string>

namespace korvel::engine::internal::logger {

using SystemTime = std::chrono::system_clock::time_point;

// RFC 3339 in the local zone with up to nine fractional digits, trailing zeros
// dropped, and "Z" for a zero offset: "2025-03-01T14:05:09.5+01:00".
std::string FormatRFC3339Nano(SystemTime time);

// Local time as strftime renders `pattern` (whole seconds only), for the
// "2025/03/01 14:05:09" line prefix and the "2025-03-01 14:05:09" export text.
std::string FormatLocal(SystemTime time, const char* pattern);

}  // namespace korvel::engine::internal::logger
