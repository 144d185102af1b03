#include "engine/internal/logger/time_text.h"

#include <ctime>

namespace korvel::engine::internal::logger {
namespace {

std::tm SplitLocal(SystemTime time) {
  // Floor, not truncate, so a time before 1970 is not rounded up a second.
  auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  std::time_t t = static_cast<std::time_t>(seconds.time_since_epoch().count());
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

}  // namespace

std::string FormatLocal(SystemTime time, const char* pattern) {
  std::tm tm = SplitLocal(time);
  char buffer[64];
  size_t n = std::strftime(buffer, sizeof buffer, pattern, &tm);
  return std::string(buffer, n);
}

}  // namespace korvel::engine::internal::logger
