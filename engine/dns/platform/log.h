// Log lines of the system DNS code.
//
// The engine logger's four levels; tests can capture the lines instead.
#pragma once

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

}  // namespace korvel::engine::dns::platform
