// Log lines of the system DNS code.
//
// A stand-in for the engine logger until it is available: the same four
// levels, one line each, on standard output by default. Only these functions
// change when the code moves over to the engine logger.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace korvel::engine::dns::platform {

enum class LogLevel { kDebug, kInfo, kWarn, kError };

void WriteLog(LogLevel level, std::string message);

template <class... Args>
void LogDebug(fmt::format_string<Args...> format, Args&&... args) {
  WriteLog(LogLevel::kDebug, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void LogInfo(fmt::format_string<Args...> format, Args&&... args) {
  WriteLog(LogLevel::kInfo, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void LogWarn(fmt::format_string<Args...> format, Args&&... args) {
  WriteLog(LogLevel::kWarn, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void LogError(fmt::format_string<Args...> format, Args&&... args) {
  WriteLog(LogLevel::kError, fmt::format(format, std::forward<Args>(args)...));
}

// Tests capture the lines here; an empty function restores standard output.
// Not thread-safe against concurrent logging: set it before starting work.
using LogSink = std::function<void(LogLevel, const std::string&)>;
void SetLogSinkForTesting(LogSink sink);

// Durations as the log lines print them: 5s, 1m30s, 10m0s, 250ms.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace korvel::engine::dns::platform
