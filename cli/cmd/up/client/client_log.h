// The client log file of the background child: rotated once a day when the
// child starts, then opened for appending and made the destination of the
// console logger's two streams and of the plain logger.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "cli/internal/logger/logger.h"
#include "lib/errors/errors.h"

namespace korvel::cli::cmd::up::client {

using LogClock = std::chrono::system_clock;

// Moves a log file last modified on an earlier local calendar day to
// "client-YYYY-MM-DD.log" (that day) in dir, replacing a file of that name,
// and then removes rotated files older than 30 days. A missing file is left
// alone. Errors: "failed to stat log file: ...", "failed to rotate log file: ...".
Status RotateLogFile(const std::string& dir, const std::string& path, LogClock::time_point now = LogClock::now());

// Removes every non-directory "client-*.log" in dir last modified before
// `days` calendar days before now; everything that fails is skipped.
void CleanupOldLogFiles(const std::string& dir, int days, LogClock::time_point now = LogClock::now());

// Rotates (a failure is only a warning of the plain logger), opens path for
// appending (created 0666 less the umask) and sends the console logger and
// the plain logger to it for the rest of the process.
// Error: "failed to open log file: ...".
Status SetupLogFile(const std::string& path, LogClock::time_point now = LogClock::now());

// The plain logger: lines behind the local date and time
// ("2006/01/02 15:04:05 "), on standard error until SetupLogFile.
void PlainLog(std::string_view line);
// Where the plain logger writes; null: standard error again.
void SetPlainLogOutput(std::shared_ptr<logger::Writer> writer);

}  // namespace korvel::cli::cmd::up::client
