// The tunnel engine's leveled logger. Every engine package logs through the one
// process-wide Logger: text lines on standard output (each also kept in the log
// ring), or JSON lines when LOG_FORMAT, CLIENT_LOG_FORMAT or KORVEL_LOG_FORMAT
// is "json". Messages are fmt format texts; no secret is ever passed in.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "engine/internal/logger/handler.h"
#include "engine/internal/logger/ring_buffer.h"

namespace korvel::engine::internal::logger {

// The logging interface the WireGuard device expects: the format text a line
// was made from (so the keepalive filter can look at it) and the finished line.
struct WireGuardLogger {
  std::function<void(std::string_view format, std::string_view line)> Verbosef;
  std::function<void(std::string_view format, std::string_view line)> Errorf;
};

// The longest message a line keeps. Messages carry values the control server
// chooses (chain ids, error texts, whole messages at debug level), so each is
// cut where it is formatted, at a character boundary, and ends in
// " [... N bytes cut]". Both the written line and the ring entry hold the cut
// text, which bounds the ring at about capacity times this.
inline constexpr size_t kMaxMessageBytes = 8192;

class Logger {
 public:
  // Threshold DEBUG, standard output; `json` picks the line format for good.
  // Text lines are pushed to `ring`.
  explicit Logger(bool json, Writer output = StdoutWriter(), LogRingBuffer& ring = ProcessRing());
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  template <class... Args>
  void Debug(fmt::format_string<Args...> format, Args&&... args) {
    LogAt(LogLevel::kDebug, fmt::string_view(format), args...);
  }
  template <class... Args>
  void Info(fmt::format_string<Args...> format, Args&&... args) {
    LogAt(LogLevel::kInfo, fmt::string_view(format), args...);
  }
  template <class... Args>
  void Warn(fmt::format_string<Args...> format, Args&&... args) {
    LogAt(LogLevel::kWarn, fmt::string_view(format), args...);
  }
  template <class... Args>
  void Error(fmt::format_string<Args...> format, Args&&... args) {
    LogAt(LogLevel::kError, fmt::string_view(format), args...);
  }
  // Writes the line at any threshold, then ends the process with status 1; no
  // clean-up runs.
  template <class... Args>
  [[noreturn]] void Fatal(fmt::format_string<Args...> format, Args&&... args) {
    LogFatal(fmt::string_view(format), args...);
  }

  bool Enabled(LogLevel level) const { return RecordLevel(level) >= level_->load(std::memory_order_relaxed); }
  // Formats and writes one message, cut to kMaxMessageBytes; does nothing
  // below the threshold.
  void Log(LogLevel level, fmt::string_view format, fmt::format_args args);

  // Takes effect at once for every line, from any thread.
  void SetLevel(LogLevel level);
  // Swaps the destination, keeping the format and the threshold.
  void SetOutput(Writer output);
  // Verbose lines go to Debug and error lines to Error, both after `prefix`;
  // the device's "Sending keepalive packet" lines are dropped.
  WireGuardLogger GetWireGuardLogger(std::string prefix);

  bool is_json() const { return is_json_; }

  // The checked-format entry points above and the package functions end here.
  template <class... Args>
  void LogAt(LogLevel level, fmt::string_view format, Args&... args) {
    if (!Enabled(level)) return;
    Log(level, format, fmt::make_format_args(args...));
  }
  template <class... Args>
  [[noreturn]] void LogFatal(fmt::string_view format, Args&... args) {
    Log(LogLevel::kFatal, format, fmt::make_format_args(args...));
    ExitFatal();
  }

 private:
  [[noreturn]] static void ExitFatal();
  std::shared_ptr<Handler> MakeHandler(Writer output) const;

  const bool is_json_;
  const LevelVar level_;
  LogRingBuffer& ring_;
  mutable std::shared_mutex mu_;  // guards handler_; leaf lock, held only to pick or swap the handler
  std::shared_ptr<Handler> handler_;
};

// A new logger in the format the environment asks for.
std::unique_ptr<Logger> NewLogger();

// The first call fixes the process-wide logger: `logger` when given, else a
// NewLogger(). Later calls ignore their argument and return the same one.
Logger& Init(std::unique_ptr<Logger> logger = nullptr);
// The process-wide logger, creating the default one on first use.
Logger& GetLogger();
void SetOutput(Writer output);

template <class... Args>
void Debug(fmt::format_string<Args...> format, Args&&... args) {
  GetLogger().LogAt(LogLevel::kDebug, fmt::string_view(format), args...);
}
template <class... Args>
void Info(fmt::format_string<Args...> format, Args&&... args) {
  GetLogger().LogAt(LogLevel::kInfo, fmt::string_view(format), args...);
}
template <class... Args>
void Warn(fmt::format_string<Args...> format, Args&&... args) {
  GetLogger().LogAt(LogLevel::kWarn, fmt::string_view(format), args...);
}
template <class... Args>
void Error(fmt::format_string<Args...> format, Args&&... args) {
  GetLogger().LogAt(LogLevel::kError, fmt::string_view(format), args...);
}
template <class... Args>
[[noreturn]] void Fatal(fmt::format_string<Args...> format, Args&&... args) {
  GetLogger().LogFatal(fmt::string_view(format), args...);
}

}  // namespace korvel::engine::internal::logger
