// Local time texts of the engine's log lines and log export.
#pragma once

#include <chrono>
#include <string>

namespace korvel::engine::internal::logger {

using SystemTime = std::chrono::system_clock::time_point;

// Local time as strftime renders `pattern` (whole seconds only), for the
// "2025/03/01 14:05:09" line prefix and the "2025-03-01 14:05:09" export text.
std::string FormatLocal(SystemTime time, const char* pattern);

}  // namespace korvel::engine::internal::logger
