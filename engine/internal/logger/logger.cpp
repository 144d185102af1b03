/*
 * Turns a level, a format and its arguments into a Record and hands it to the current handler,
 * which writes the line. The logger and its handlers share one atomic threshold, so a level change
 * keeps the handler, while a new output builds a fresh one and swaps it in under the lock. The
 * package functions reach the process-wide logger, which the first Init or GetLogger call creates.
 */
#include "engine/internal/logger/logger.h"

#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "engine/internal/logger/json_handler.h"
#include "lib/text/cut.h"
#include "lib/task/thread.h"
#include "engine/internal/logger/text_handler.h"

namespace korvel::engine::internal::logger {

namespace {

// Formats no more of the message than it keeps: a 15 MiB value costs no 15 MiB
// copy. A UTF-8 character is never split.
std::string FormatMessage(fmt::string_view format, fmt::format_args args) {
  std::string message(kMaxMessageBytes + 1, '\0');
  size_t length;
  try {
    // The returned size counts the whole text, stored or not: 5 for "hello" in the 8193-byte
    // buffer, over a million for a 1 MiB value. The cut below therefore needs it beside the
    // buffer.
    length = fmt::vformat_to_n(message.data(), message.size(), format, args).size;
  } catch (const fmt::format_error& e) {
    // A format text built at run time can be malformed; keep the line.
    message = fmt::format("{} (bad format: {})", format, e.what());
    length = message.size();
  }
  return text::CutLongText(std::move(message), length, kMaxMessageBytes);
}

}  // namespace

Logger::Logger(bool json, Writer output, LogRingBuffer& ring)
    : is_json_(json), level_(std::make_shared<std::atomic<int64_t>>(kRecordDebug)), ring_(ring) {
  handler_ = MakeHandler(std::move(output));
}

std::shared_ptr<Handler> Logger::MakeHandler(Writer output) const {
  if (is_json_) return std::make_shared<JSONHandler>(std::move(output), level_);
  return std::make_shared<TextHandler>(std::move(output), level_, ring_);
}

void Logger::Log(LogLevel level, fmt::string_view format, fmt::format_args args) {
  int64_t record_level = RecordLevel(level);
  std::shared_ptr<Handler> handler;
  {
    // The copy keeps this handler alive through Handle even if SetOutput swaps it meanwhile, and
    // no write happens under mu_.
    std::shared_lock lock(mu_);
    handler = handler_;
  }
  if (!handler->Enabled(record_level)) return;
  Record record;
  record.time = std::chrono::system_clock::now();
  record.level = record_level;
  record.message = FormatMessage(format, args);
  (void)handler->Handle(record);  // a failed write still reached the ring
}

// The stored value is at most 12, so a fatal record passes the handler's threshold test.
void Logger::SetLevel(LogLevel level) { level_->store(RecordLevel(level)); }

void Logger::SetOutput(Writer output) {
  std::shared_ptr<Handler> handler = MakeHandler(std::move(output));
  std::unique_lock lock(mu_);
  handler_ = std::move(handler);
}

WireGuardLogger Logger::GetWireGuardLogger(std::string prefix) {
  WireGuardLogger adapter;
  // Both functions hold this logger's address, so the logger must outlive them.
  adapter.Verbosef = [this, prefix](std::string_view format, std::string_view line) {
    if (format.find("Sending keepalive packet") != std::string_view::npos) return;
    // The finished line goes in as an argument, so braces in it are not parsed.
    Debug("{}{}", prefix, line);
  };
  adapter.Errorf = [this, prefix](std::string_view, std::string_view line) { Error("{}{}", prefix, line); };
  return adapter;
}

void Logger::ExitFatal() { ::_exit(1); }

std::unique_ptr<Logger> NewLogger() {
  bool json = false;
  for (const char* name : {"LOG_FORMAT", "CLIENT_LOG_FORMAT", "KORVEL_LOG_FORMAT"}) {
    const char* value = std::getenv(name);
    // Another value does not end the search: LOG_FORMAT=text with KORVEL_LOG_FORMAT=json gives
    // JSON.
    if (value != nullptr && strcasecmp(value, "json") == 0) {
      json = true;
      break;
    }
  }
  return std::make_unique<Logger>(json);
}

namespace {

struct ProcessLogger {
  std::once_flag once;
  std::unique_ptr<Logger> logger;
};

ProcessLogger& Process() {
  static ProcessLogger process;
  return process;
}

}  // namespace

Logger& Init(std::unique_ptr<Logger> logger) {
  ProcessLogger& process = Process();
  // Concurrent first callers wait here until the logger is set. Logging through the package
  // functions inside this block would re-enter the call_once and deadlock.
  std::call_once(process.once, [&] {
    process.logger = logger ? std::move(logger) : NewLogger();
    // A thread body that failed ends its task; the line says which.
    task::SetThreadErrorReporter([](std::string_view report) { Error("thread failed: {}", report); });
  });
  return *process.logger;
}

Logger& GetLogger() { return Init(); }

void SetOutput(Writer output) { GetLogger().SetOutput(std::move(output)); }

}  // namespace korvel::engine::internal::logger
