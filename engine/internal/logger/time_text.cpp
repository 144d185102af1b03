#include "engine/internal/logger/time_text.h"

#include <ctime>

#include <fmt/format.h>

namespace korvel::engine::internal::logger {
namespace {

struct LocalParts {
  std::tm tm{};
  long nanos = 0;
};

LocalParts SplitLocal(SystemTime time) {
  using namespace std::chrono;
  // Floor, not truncate, so times before 1970 keep a non-negative fraction.
  auto seconds = floor<std::chrono::seconds>(time);
  LocalParts parts;
  parts.nanos = static_cast<long>(duration_cast<nanoseconds>(time - seconds).count());
  std::time_t t = static_cast<std::time_t>(seconds.time_since_epoch().count());
  localtime_r(&t, &parts.tm);
  return parts;
}

}  // namespace

std::string FormatRFC3339Nano(SystemTime time) {
  LocalParts parts = SplitLocal(time);
  const std::tm& tm = parts.tm;
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (parts.nanos != 0) {
    std::string fraction = fmt::format("{:09}", parts.nanos);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += '.';
    text += fraction;
  }
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    text += 'Z';
  } else {
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    text += fmt::format("{}{:02}:{:02}", sign, offset / 3600, offset % 3600 / 60);
  }
  return text;
}

std::string FormatLocal(SystemTime time, const char* pattern) {
  LocalParts parts = SplitLocal(time);
  char buffer[64];
  size_t n = std::strftime(buffer, sizeof buffer, pattern, &parts.tm);
  return std::string(buffer, n);
}

}  // namespace korvel::engine::internal::logger
