/*
 * Puts log levels on the numeric scale that handlers compare, and supplies the standard-output
 * writer and the masking of secret attribute values.
 */
#include "engine/internal/logger/handler.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>

namespace korvel::engine::internal::logger {

int64_t RecordLevel(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return kRecordDebug;
    case LogLevel::kInfo: return kRecordInfo;
    case LogLevel::kWarn: return kRecordWarn;
    case LogLevel::kError: return kRecordError;
    case LogLevel::kFatal: return kRecordFatal;
  }
  return kRecordInfo;
}

std::string_view RecordLevelName(int64_t record_level) {
  // Tested from the top down, so a value between two levels takes the lower name: 5 is WARN and -1
  // is DEBUG.
  if (record_level >= kRecordFatal) return "FATAL";
  if (record_level >= kRecordError) return "ERROR";
  if (record_level >= kRecordWarn) return "WARN";
  if (record_level >= kRecordInfo) return "INFO";
  return "DEBUG";
}

Writer StdoutWriter() {
  return [](std::string_view line) -> Status {
    while (!line.empty()) {
      ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
      if (n < 0) {
        // A signal came before any byte was written, so the same bytes are tried again.
        if (errno == EINTR) continue;
        return Fail(ErrnoError(errno));
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  };
}

Attr SanitizeAttr(Attr attr) {
  static constexpr std::array<std::string_view, 7> kSecretWords = {
      "token", "secret", "password", "passwd", "privatekey", "certkey", "authtoken"};
  std::string key = attr.key;
  // The unsigned char parameter matters: std::tolower is undefined for most negative values, which
  // a plain char can hold.
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  for (std::string_view word : kSecretWords) {
    // "userToken" becomes "usertoken" and matches because it contains "token".
    if (key.find(word) != std::string::npos) {
      attr.value = "***REDACTED***";
      break;
    }
  }
  return attr;
}

}  // namespace korvel::engine::internal::logger
