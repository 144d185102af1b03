// The engine's optional rotating log file: every engine line goes to it
// besides standard output. When a line would take the file past its size, the
// file is renamed to "<name>-<UTC time><ext>" and a new one begun; backups
// beyond the count or older than the age are removed, and with compression
// the kept ones are gzipped. The engine runs as root while the file may lie in
// a user's folder: every step runs as the user it is kept for (see
// lib/fsutil/user_files.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/fsutil/unique_fd.h"
#include "lib/fsutil/user_files.h"

namespace korvel::engine::client {

struct LogFileOptions {
  uint64_t max_size_bytes = 10u << 20;
  int max_backups = 3;
  std::chrono::hours max_age{24 * 7};
  bool compress = false;
  // Whose rights the file, its backups and its folder are handled with;
  // unset: fsutil::InvokerIdentity().
  std::optional<fsutil::FileIdentity> identity;
};

// The settings' units (megabytes, days); 0 or less gives 10, 3 and 7.
LogFileOptions LogFileOptionsFor(int max_size_mb, int max_backups, int max_age_days, bool compress);

// Thread-safe.
class LogFile {
 public:
  // Opens (creating with mode 0600) for appending; a link, a non-regular
  // file or one with other hard links is refused.
  static Result<std::unique_ptr<LogFile>> Open(std::string path, LogFileOptions options);

  // One whole line; rotates first when it would not fit.
  Status Write(std::string_view line);

  const std::string& path() const { return path_; }

 private:
  LogFile(std::string path, LogFileOptions options, fsutil::UserFolder folder, fsutil::UniqueFd fd, uint64_t size);

  Status RotateLocked();
  // Removes and compresses backups; failures only cost disk space.
  void PruneLocked();
  std::string BackupNameLocked();

  const std::string path_;
  const LogFileOptions options_;
  const std::string name_;  // path_'s last component, in folder_
  const fsutil::UserFolder folder_;
  std::mutex mu_;  // leaf; guards the members below
  fsutil::UniqueFd fd_;
  uint64_t size_ = 0;
  std::chrono::system_clock::time_point last_backup_time_{};
};

}  // namespace korvel::engine::client
