/*
 * Routes a line to the test sink when one is set and otherwise to the engine logger, with its
 * level mapped. One mutex covers both reading and replacing the sink.
 */
#include "engine/dns/platform/log.h"

#include <mutex>

#include "engine/internal/logger/logger.h"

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

}  // namespace

void WriteLog(LogLevel level, std::string message) {
  // A copy, so the sink runs unlocked and may itself log or replace the sink without deadlock.
  LogSink sink;
  {
    std::lock_guard lock(SinkMutex());
    sink = Sink();
  }
  if (sink) {
    sink(level, message);
    return;
  }
  namespace engine_log = korvel::engine::internal::logger;
  engine_log::LogLevel mapped = engine_log::LogLevel::kInfo;
  switch (level) {
    case LogLevel::kDebug: mapped = engine_log::LogLevel::kDebug; break;
    case LogLevel::kInfo: mapped = engine_log::LogLevel::kInfo; break;
    case LogLevel::kWarn: mapped = engine_log::LogLevel::kWarn; break;
    case LogLevel::kError: mapped = engine_log::LogLevel::kError; break;
  }
  // Passed as an argument, so braces in the message are not read as placeholders.
  engine_log::GetLogger().LogAt(mapped, "{}", message);
}

void SetLogSinkForTesting(LogSink sink) {
  std::lock_guard lock(SinkMutex());
  Sink() = std::move(sink);
}

}  // namespace korvel::engine::dns::platform
