/*
 * Turns messages into sanitised, bounded lines and writes them to one of two Writers. Text is
 * prepared before the Logger's lock is taken; the lock then covers the choice of writer and the
 * write itself, so lines stay whole. The methods ending in Locked expect the caller to hold mu_
 * already, which lets ConsoleHandler share them with Logger. Failed writes to standard output are
 * remembered in one process-wide value.
 */
#include "cli/internal/logger/logger.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lib/text/cut.h"

namespace korvel::cli::logger {
namespace {

constexpr std::string_view kGear = "\u2699";
// Foreground colour 248 of the 256-colour palette.
constexpr std::string_view kGearColoured = "\x1b[38;5;248m\u2699\x1b[0m";

// Atomic because several Loggers, each with its own lock, may write to standard output.
std::atomic<int> standard_output_error{0};

bool ColorAllowed(int fd) {
  if (::isatty(fd) != 1) return false;
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color != nullptr && *no_color != '\0') return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::strcmp(term, "dumb") != 0;
}

class FdWriter final : public Writer {
 public:
  FdWriter(int fd, bool owned) : fd_(fd), owned_(owned), color_(ColorAllowed(fd)) {}
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;
  ~FdWriter() override {
    if (owned_) ::close(fd_);
  }

  // write may accept only part of the text, so the loop goes on with the rest and retries after a
  // signal.
  void Write(std::string_view text) override {
    while (!text.empty()) {
      ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Not reported here; a lost line of output fails the command at its end.
        int expected = 0;
        // The exchange succeeds only while the value is 0, so the first error is kept. A write of
        // 0 bytes sets no errno and is recorded as EIO.
        if (fd_ == STDOUT_FILENO) standard_output_error.compare_exchange_strong(expected, n < 0 ? errno : EIO);
        return;
      }
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  bool SupportsColor() const override { return color_; }

 private:
  int fd_;
  bool owned_;
  bool color_;
};

// Sanitized, then cut: the bound holds for what is written.
std::string Prepared(std::string_view text) { return text::CutLongText(Sanitize(text), kMaxMessageBytes); }

// An empty text becomes a blank line; an existing line feed is not doubled.
std::string WithLineFeed(std::string text) {
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  return text;
}

}  // namespace

std::shared_ptr<Writer> NewFdWriter(int fd, bool owned) { return std::make_shared<FdWriter>(fd, owned); }

int StandardOutputWriteError() { return standard_output_error.load(); }

// Neither descriptor is owned, so dropping these writers leaves the process's standard streams
// open.
Logger::Logger() : Logger(NewFdWriter(STDOUT_FILENO), NewFdWriter(STDERR_FILENO)) {}

Logger::Logger(std::shared_ptr<Writer> out, std::shared_ptr<Writer> err)
    : level_(kLevelInfo), out_(std::move(out)), err_(std::move(err)) {}

void Logger::SetLevel(LogLevel level) {
  std::unique_lock lock(mu_);
  level_ = std::move(level);
}

LogLevel Logger::Level() const {
  std::shared_lock lock(mu_);
  return level_;
}

void Logger::SetOutput(std::shared_ptr<Writer> out, std::shared_ptr<Writer> err) {
  std::unique_lock lock(mu_);
  if (out) out_ = std::move(out);
  if (err) err_ = std::move(err);
}

// Copies the current pointer only: a later SetOutput with just a new err does not move Info along
// with it.
void Logger::SendInfoToErrors() {
  std::unique_lock lock(mu_);
  out_ = err_;
}

bool Logger::DebugEnabled() const {
  std::shared_lock lock(mu_);
  return level_ == kLevelDebug;
}

void Logger::Write(Stream stream, std::string_view text) {
  // Redaction runs outside the lock, so other threads wait only for the write.
  const std::string line = WithLineFeed(Prepared(text));
  std::unique_lock lock(mu_);
  WriteLocked(stream, line);
}

void Logger::WriteLocked(Stream stream, std::string_view line) {
  (stream == Stream::kOut ? out_ : err_)->Write(line);
}

void Logger::WriteDebug(std::string_view text) {
  const std::string sanitized = Prepared(text);
  std::unique_lock lock(mu_);
  if (level_ != kLevelDebug) return;  // lowered since the first look
  WriteDebugLocked(sanitized);
}

// The mark is added after sanitising, which would otherwise escape its colour codes. It therefore
// comes on top of kMaxMessageBytes.
void Logger::WriteDebugLocked(std::string_view sanitized) {
  // Debug lines go to standard error, so that stream decides the colour.
  std::string line(err_->SupportsColor() ? kGearColoured : kGear);
  line.push_back(' ');
  line += sanitized;
  err_->Write(WithLineFeed(std::move(line)));
}

bool ConsoleHandler::Enabled(RecordLevel level) const {
  return level != RecordLevel::kDebug || logger_->Level() == kLevelDebug;
}

// Message and attributes are joined first and sanitised as one text, so redaction sees each key
// next to its value. The message "sent" with the attribute n and value 3 becomes "sent n=3".
void ConsoleHandler::Handle(const Record& record) const {
  std::string line = record.message;
  for (const auto& [key, value] : record.attrs) {
    line.push_back(' ');
    line += key;
    line.push_back('=');
    line += value;
  }
  line = Prepared(line);
  // Logger's Write and WriteDebug would lock mu_ a second time and deadlock, hence the Locked
  // methods below.
  std::unique_lock lock(logger_->mu_);
  switch (record.level) {
    case RecordLevel::kDebug:
      // Checked again here, since a caller may skip Enabled or the level may have changed. It
      // reads the field because Level() would take the lock already held.
      if (logger_->level_ == kLevelDebug) logger_->WriteDebugLocked(line);
      return;
    case RecordLevel::kInfo:
      logger_->WriteLocked(Logger::Stream::kOut, WithLineFeed(std::move(line)));
      return;
    case RecordLevel::kWarning:
    case RecordLevel::kError:
      logger_->WriteLocked(Logger::Stream::kErr, WithLineFeed(std::move(line)));
      return;
  }
}

Logger& GetLogger() {
  // Never destroyed: a task that outlives main may still log while the
  // process exits.
  alignas(Logger) static unsigned char storage[sizeof(Logger)];
  // The static pointer makes construction happen once, even with several threads. Only the pointer
  // is a static object with an initialiser, so no destructor of Logger is run at exit.
  static Logger* const logger = std::construct_at(reinterpret_cast<Logger*>(storage));
  return *logger;
}

// An empty level leaves the current one in place. A later call changes the level of the same
// shared logger.
Logger& InitLogger(const LogLevel& level) {
  Logger& logger = GetLogger();
  if (!level.empty()) logger.SetLevel(level);
  return logger;
}

}  // namespace korvel::cli::logger
