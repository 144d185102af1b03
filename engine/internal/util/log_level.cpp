/*
 * Matches a level name against a fixed table without regard to case and falls back to INFO.
 */
#include "engine/internal/util/log_level.h"

#include <strings.h>

#include <string>

namespace korvel::engine::internal::util {

logger::LogLevel ParseLogLevel(std::string_view name) {
  struct Known {
    const char* name;
    logger::LogLevel level;
  };
  static constexpr Known kLevels[] = {{"DEBUG", logger::LogLevel::kDebug},
                                      {"INFO", logger::LogLevel::kInfo},
                                      {"WARN", logger::LogLevel::kWarn},
                                      {"ERROR", logger::LogLevel::kError},
                                      {"FATAL", logger::LogLevel::kFatal}};
  // A string_view need not end in a zero byte, which strcasecmp relies on, hence the copy.
  std::string text(name);
  for (const Known& known : kLevels) {
    if (strcasecmp(text.c_str(), known.name) == 0) return known.level;
  }
  return logger::LogLevel::kInfo;
}

}  // namespace korvel::engine::internal::util
