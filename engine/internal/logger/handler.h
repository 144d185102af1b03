// Log records and the back-end handlers that write them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/internal/logger/time_text.h"
#include "lib/errors/errors.h"

namespace korvel::engine::internal::logger {

enum class LogLevel : int { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3, kFatal = 4 };

// Record levels, the values handlers compare with the threshold.
inline constexpr int64_t kRecordDebug = -4;
inline constexpr int64_t kRecordInfo = 0;
inline constexpr int64_t kRecordWarn = 4;
inline constexpr int64_t kRecordError = 8;
inline constexpr int64_t kRecordFatal = 12;

// The record level of a LogLevel; values outside the enum count as INFO.
int64_t RecordLevel(LogLevel level);
// "DEBUG", "INFO", "WARN", "ERROR", or "FATAL" for a record level of 12 or more.
std::string_view RecordLevelName(int64_t record_level);

// The threshold shared by a logger and every handler built for it.
using LevelVar = std::shared_ptr<std::atomic<int64_t>>;

// Where lines go. Called under the handler's lock, one whole line per call.
using Writer = std::function<Status(std::string_view line)>;
// Writes to file descriptor 1, retrying short writes.
Writer StdoutWriter();

struct Attr {
  std::string key;
  std::string value;
};

struct Record {
  SystemTime time;
  int64_t level = kRecordInfo;
  std::string message;
  std::vector<Attr> attrs;
};

// An attribute whose key names a secret keeps its key and gets "***REDACTED***".
Attr SanitizeAttr(Attr attr);

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(int64_t record_level) const = 0;
  // Writes one record; the error is the writer's, which the logger ignores.
  virtual Status Handle(const Record& record) = 0;
};

}  // namespace korvel::engine::internal::logger
