// The client log file of the background child: rotated once a day when the
// child starts, then opened for appending and made the destination of the
// console logger's two streams and of the plain logger.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/config/accounts.h"
#include "cli/internal/config/config.h"
#include "cli/internal/logger/logger.h"
#include "lib/errors/errors.h"
#include "lib/fsutil/user_files.h"

namespace korvel::cli::cmd::up::client {

using LogClock = std::chrono::system_clock;

// The background child runs as root, but the log file is the user's: the
// folder, the file and the rotated files are reached as that user (see
// lib/fsutil/user_files.h), so root writes, renames and removes only what the
// user could.

// Moves the log file `name` of dir, when it is a regular file last modified on
// an earlier local calendar day, to "client-YYYY-MM-DD.log" (that day) in dir,
// replacing a file of that name, and then removes rotated files older than 30
// days. A missing file is left alone. Errors: "failed to stat log file: ...",
// "failed to rotate log file: ...".
Status RotateLogFile(const fsutil::UserFolder& dir, std::string_view name, LogClock::time_point now = LogClock::now());

// Removes every entry of dir named exactly "client-YYYY-MM-DD.log" that is not
// a directory and was last modified before `days` calendar days before now;
// everything that fails is skipped.
void CleanupOldLogFiles(const fsutil::UserFolder& dir, int days, LogClock::time_point now = LogClock::now());

// Rotates (a failure is only a warning of the plain logger), opens path for
// appending as identity (created 0666 less the umask; a link, a non-regular
// file or one with other hard links is refused) and sends the console logger
// and the plain logger to it for the rest of the process.
// Error: "failed to open log file: ...".
Status SetupLogFile(const std::string& path, const fsutil::FileIdentity& identity,
                    LogClock::time_point now = LogClock::now());

// A file that the client log must never be written over, and what it is.
struct StoreFile {
  std::string path;
  std::string what;  // "the account store", ...
};

// config.json (where it was loaded from, and where it is looked for),
// accounts.json (the store's file, and where it is looked for), the lock
// file of each, and the update-check cache. Either record may be null.
std::vector<StoreFile> StoreFiles(const config::Config* configuration, const config::AccountStore* store);

// Refuses a log file that is one of `stores`: the same path once made
// absolute with ".", ".." and symbolic links resolved as far as they exist,
// or the same file (device and inode, a link followed). The background child
// and the DNS watchdog append to the log as root, so such a log would end
// the file it lands in. An empty path is no log file. Error: "invalid
// log_file \"<path>\": it is <what> (<store path>)".
Status CheckLogFileIsNoStore(const std::string& log_file, const std::vector<StoreFile>& stores);

// The plain logger: lines behind the local date and time
// ("2006/01/02 15:04:05 "), on standard error until SetupLogFile.
void PlainLog(std::string_view line);
// Where the plain logger writes; null: standard error again.
void SetPlainLogOutput(std::shared_ptr<logger::Writer> writer);

}  // namespace korvel::cli::cmd::up::client
