// The console logger: every message of the command-line program for the user.
//
// Info and Success go to standard output, Warning and Error to standard error,
// Debug to standard error only when the level is exactly "debug". Every text
// passes Sanitize before it is written, is cut to kMaxMessageBytes, and one
// line feed is added when the text does not end with one. Lines of different threads never interleave.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/text/cut.h"

namespace korvel::cli::logger {

// "info" or "debug" in the configuration; the logger stores any text and
// treats everything but exactly "debug" as "info".
using LogLevel = std::string;

inline constexpr std::string_view kLevelInfo = "info";
inline constexpr std::string_view kLevelDebug = "debug";

// A destination of console lines. Write gets one whole line (line feed
// included) per call and ignores failures. Thread safety is the Logger's job:
// it calls Write under its lock.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view text) = 0;
  // Whether coloured output may be written here (a terminal, NO_COLOR not set).
  virtual bool SupportsColor() const { return false; }
};

// Writes to a file descriptor. With owned=true the descriptor is closed when
// the writer goes away. SupportsColor is decided once, at creation: the
// descriptor is a terminal, NO_COLOR is unset or empty and TERM is not "dumb".
std::shared_ptr<Writer> NewFdWriter(int fd, bool owned = false);

// The errno of the first console line that a writer of NewFdWriter could not
// write to standard output, or 0: the command's end reports it.
int StandardOutputWriteError();

// The longest message a console line keeps, as in the engine's log and the
// commands' error lines: an error can carry a server's whole reply body
// (megabytes), which would land whole in the client log. Longer messages are
// cut after redaction (a key block cut in two would escape it) by
// text::CutLongText.
inline constexpr std::size_t kMaxMessageBytes = text::kMaxMessageBytes;

// Redaction of private keys, bearer tokens and secret-bearing key/value pairs,
// then control characters escaped (text::EscapeControlsKeepLines): messages
// carry names and errors from the portal and the engine.
std::string Sanitize(std::string_view text);

// A structured record (from a library that logs with key/value attributes).
enum class RecordLevel { kDebug, kInfo, kWarning, kError };
struct Record {
  RecordLevel level = RecordLevel::kInfo;
  std::string message;
  // Attributes in order, values already in their plain text form.
  std::vector<std::pair<std::string, std::string>> attrs;
};

class Logger;

// Writes structured records through a Logger: "message key=value ...",
// sanitised; debug records only at level "debug" (with the debug mark, to
// standard error), info to standard output, warning and error to standard error.
class ConsoleHandler {
 public:
  explicit ConsoleHandler(Logger* logger) : logger_(logger) {}
  bool Enabled(RecordLevel level) const;
  void Handle(const Record& record) const;

 private:
  Logger* logger_;
};

class Logger {
 public:
  // Level "info"; standard output and standard error of the process.
  Logger();
  Logger(std::shared_ptr<Writer> out, std::shared_ptr<Writer> err);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void SetLevel(LogLevel level);
  LogLevel Level() const;
  // Replaces each writer that is not null; a null one leaves that stream as it is.
  void SetOutput(std::shared_ptr<Writer> out, std::shared_ptr<Writer> err);
  // From now on Info and Success go where Warning and Error go, leaving
  // standard output to a command's own output (JSON that a program reads).
  void SendInfoToErrors();

  // Without arguments the text is written as it is (braces and percent signs
  // stay); with arguments it is a fmt format string.
  void Info(std::string_view text) { Write(Stream::kOut, text); }
  void Success(std::string_view text) { Write(Stream::kOut, text); }
  void Warning(std::string_view text) { Write(Stream::kErr, text); }
  void Error(std::string_view text) { Write(Stream::kErr, text); }
  void Debug(std::string_view text) {
    if (DebugEnabled()) WriteDebug(text);
  }

  template <class... Args>
  void Info(fmt::format_string<Args...> format, Args&&... args) {
    Write(Stream::kOut, fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Success(fmt::format_string<Args...> format, Args&&... args) {
    Write(Stream::kOut, fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Warning(fmt::format_string<Args...> format, Args&&... args) {
    Write(Stream::kErr, fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Error(fmt::format_string<Args...> format, Args&&... args) {
    Write(Stream::kErr, fmt::format(format, std::forward<Args>(args)...));
  }
  // At any level but "debug" this costs one read-locked comparison: nothing
  // is formatted.
  template <class... Args>
  void Debug(fmt::format_string<Args...> format, Args&&... args) {
    if (DebugEnabled()) WriteDebug(fmt::format(format, std::forward<Args>(args)...));
  }

  const ConsoleHandler& Handler() const { return handler_; }

 private:
  friend class ConsoleHandler;
  enum class Stream { kOut, kErr };

  bool DebugEnabled() const;
  void Write(Stream stream, std::string_view text);
  void WriteDebug(std::string_view text);
  void WriteLocked(Stream stream, std::string_view text);
  void WriteDebugLocked(std::string_view sanitized);

  // Guards the fields below and serialises every write.
  mutable std::shared_mutex mu_;
  LogLevel level_;
  std::shared_ptr<Writer> out_;
  std::shared_ptr<Writer> err_;

  ConsoleHandler handler_{this};
};

// The process-wide logger, created on first use (thread-safe).
Logger& GetLogger();
// GetLogger, then SetLevel when level is not empty.
Logger& InitLogger(const LogLevel& level);

inline void Info(std::string_view text) { GetLogger().Info(text); }
inline void Success(std::string_view text) { GetLogger().Success(text); }
inline void Warning(std::string_view text) { GetLogger().Warning(text); }
inline void Error(std::string_view text) { GetLogger().Error(text); }
inline void Debug(std::string_view text) { GetLogger().Debug(text); }

template <class... Args>
void Info(fmt::format_string<Args...> format, Args&&... args) {
  GetLogger().Info(format, std::forward<Args>(args)...);
}
template <class... Args>
void Success(fmt::format_string<Args...> format, Args&&... args) {
  GetLogger().Success(format, std::forward<Args>(args)...);
}
template <class... Args>
void Warning(fmt::format_string<Args...> format, Args&&... args) {
  GetLogger().Warning(format, std::forward<Args>(args)...);
}
template <class... Args>
void Error(fmt::format_string<Args...> format, Args&&... args) {
  GetLogger().Error(format, std::forward<Args>(args)...);
}
template <class... Args>
void Debug(fmt::format_string<Args...> format, Args&&... args) {
  GetLogger().Debug(format, std::forward<Args>(args)...);
}

}  // namespace korvel::cli::logger
