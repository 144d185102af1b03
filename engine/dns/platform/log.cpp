#include "engine/dns/platform/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace korvel::engine::dns::platform {

namespace {

std::mutex& SinkMutex() {
  static std::mutex mu;  // guards Sink(); leaf lock, not held while a sink runs
  return mu;
}
LogSink& Sink() {
  static LogSink sink;
  return sink;
}

const char* LevelWord(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarn: return "WARN";
    case LogLevel::kError: return "ERROR";
  }
  return "INFO";
}

}  // namespace

void WriteLog(LogLevel level, std::string message) {
  LogSink sink;
  {
    std::lock_guard lock(SinkMutex());
    sink = Sink();
  }
  if (sink) {
    sink(level, message);
    return;
  }
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char when[32];
  std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &local);
  std::string line = fmt::format("{}: {} {}\n", LevelWord(level), when, message);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void SetLogSinkForTesting(LogSink sink) {
  std::lock_guard lock(SinkMutex());
  Sink() = std::move(sink);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d == nanoseconds::zero()) return "0s";
  std::string sign = d < nanoseconds::zero() ? "-" : "";
  if (d < nanoseconds::zero()) d = -d;
  if (d < seconds(1)) {
    if (d % milliseconds(1) == nanoseconds::zero()) return fmt::format("{}{}ms", sign, d / milliseconds(1));
    if (d % microseconds(1) == nanoseconds::zero()) return fmt::format("{}{}µs", sign, d / microseconds(1));
    return fmt::format("{}{}ns", sign, d.count());
  }
  auto h = duration_cast<hours>(d);
  auto m = duration_cast<minutes>(d - h);
  auto rest = d - h - m;
  // Seconds with the fraction trimmed of trailing zeros: 1.5s, 2s.
  std::string secs = fmt::format("{}", rest / seconds(1));
  auto frac = (rest % seconds(1)).count();
  if (frac != 0) {
    std::string digits = fmt::format("{:09d}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    secs += "." + digits;
  }
  if (h.count() > 0) return fmt::format("{}{}h{}m{}s", sign, h.count(), m.count(), secs);
  if (m.count() > 0) return fmt::format("{}{}m{}s", sign, m.count(), secs);
  return fmt::format("{}{}s", sign, secs);
}

}  // namespace korvel::engine::dns::platform
