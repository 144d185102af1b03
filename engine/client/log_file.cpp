/*
 * Appends lines to a size-limited file and turns the full file into time-named backups. Write
 * holds the mutex through the whole path: it compares the tracked size with the limit, may rename
 * the file and begin a new one, and prunes the backups before the line is written. A backup's age
 * and rank come from the time in its name, so FormatTime and ParseTime must keep the same layout.
 * File operations on names go through the folder handle taken at opening.
 */
#include "engine/client/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace korvel::engine::client {
namespace {

namespace fs = std::filesystem;
using SystemClock = std::chrono::system_clock;

// Only the length is used: 23 characters, of which 19 reach to the seconds, then a dot and three
// digits of milliseconds.
constexpr std::string_view kTimeLayout = "YYYY-MM-DDTHH-MM-SS.mmm";

struct NameParts {
  std::string stem;  // "engine" of "engine.log"
  std::string ext;   // ".log"
};

NameParts Split(std::string_view name) {
  fs::path p(name);
  return {p.stem().string(), p.extension().string()};
}

std::string FormatTime(SystemClock::time_point time) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  time_t seconds = static_cast<time_t>(ms / 1000);
  struct tm utc {};
  gmtime_r(&seconds, &utc);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H-%M-%S", &utc);
  // Padding keeps the length fixed: 5 ms becomes ".005". ParseTime refuses other lengths, and
  // names sort as text in time order.
  return fmt::format("{}.{:03}", text, ms % 1000);
}

std::optional<SystemClock::time_point> ParseTime(std::string_view text) {
  if (text.size() != kTimeLayout.size()) return std::nullopt;
  struct tm utc {};
  std::string copy(text.substr(0, 19));
  const char* end = strptime(copy.c_str(), "%Y-%m-%dT%H-%M-%S", &utc);
  if (end == nullptr || *end != '\0' || text[19] != '.') return std::nullopt;
  int ms = 0;
  for (char c : text.substr(20)) {
    if (c < '0' || c > '9') return std::nullopt;
    ms = ms * 10 + (c - '0');
  }
  // A name beyond the clock's range (past 2262) is no backup of ours.
  const time_t seconds = timegm(&utc);
  // One second is held back so that adding up to 999 ms cannot overflow the clock.
  constexpr auto kLast = std::chrono::duration_cast<std::chrono::seconds>(SystemClock::duration::max()).count() - 1;
  if (seconds < 0 || seconds > kLast) return std::nullopt;
  return SystemClock::from_time_t(seconds) + std::chrono::milliseconds(ms);
}

struct Backup {
  std::string name;
  SystemClock::time_point time;
  bool compressed = false;
};

std::vector<Backup> ListBackups(const fsutil::UserFolder& folder, const NameParts& name) {
  std::vector<Backup> backups;
  auto entries = folder.List();
  if (!entries) return backups;
  for (const std::string& file : *entries) {
    std::string_view rest(file);
    if (!rest.starts_with(name.stem + "-")) continue;
    rest.remove_prefix(name.stem.size() + 1);
    bool compressed = false;
    // The .gz form is tested first: with an empty extension the plain test matches each name,
    // compressed ones too.
    if (rest.ends_with(name.ext + ".gz")) {
      compressed = true;
      rest.remove_suffix(name.ext.size() + 3);
    } else if (rest.ends_with(name.ext)) {
      rest.remove_suffix(name.ext.size());
    } else {
      continue;
    }
    if (auto time = ParseTime(rest)) backups.push_back({file, *time, compressed});
  }
  // Newest first, because PruneLocked takes the index as the backup's rank.
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.time > b.time; });
  return backups;
}

// Replaces from with its compressed copy. The source is removed last, once gzclose has succeeded;
// a failure while compressing removes the partial target and keeps the source.
Status Gzip(const fsutil::UserFolder& folder, const std::string& from, const std::string& to) {
  auto in = folder.OpenRead(from);
  if (!in) return Fail(in.error());
  auto out_file = folder.OpenTruncate(to, 0600);
  if (!out_file) return Fail(out_file.error());
  gzFile out = gzdopen(out_file->fd.get(), "wb");
  if (out == nullptr) {
    (void)folder.Unlink(to);
    return Failf("failed to start compressing {}", folder.PathOf(to));
  }
  out_file->fd.Release();  // gzclose closes it
  char buffer[64 * 1024];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in->fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    if (gzwrite(out, buffer, static_cast<unsigned>(n)) != n) {
      ok = false;
      break;
    }
  }
  // gzclose writes out what zlib still buffers, so a full disk may show only here.
  if (gzclose(out) != Z_OK) ok = false;
  if (!ok) {
    (void)folder.Unlink(to);
    return Failf("failed to compress {}", folder.PathOf(from));
  }
  return folder.Unlink(from);
}

}  // namespace

LogFileOptions LogFileOptionsFor(int max_size_mb, int max_backups, int max_age_days, bool compress) {
  LogFileOptions options;
  if (max_size_mb > 0) options.max_size_bytes = static_cast<uint64_t>(max_size_mb) << 20;
  if (max_backups > 0) options.max_backups = max_backups;
  if (max_age_days > 0) options.max_age = std::chrono::hours(24 * max_age_days);
  options.compress = compress;
  return options;
}

LogFile::LogFile(std::string path, LogFileOptions options, fsutil::UserFolder folder, fsutil::UniqueFd fd,
                 uint64_t size)
    : path_(std::move(path)),
      options_(std::move(options)),
      name_(fsutil::SplitPath(path_).second),
      folder_(std::move(folder)),
      fd_(std::move(fd)),
      size_(size) {}

Result<std::unique_ptr<LogFile>> LogFile::Open(std::string path, LogFileOptions options) {
  const auto [dir, name] = fsutil::SplitPath(path);
  auto folder = fsutil::UserFolder::Open(dir, options.identity.value_or(fsutil::InvokerIdentity()));
  if (!folder) return Fail(Wrapf(folder.error(), "failed to open log file {}", path));
  auto opened = folder->OpenAppend(name, 0600);
  if (!opened) return Fail(Wrapf(opened.error(), "failed to open log file {}", path));
  // Bytes already in the file count towards the limit.
  const auto size = static_cast<uint64_t>(opened->info.st_size);
  return std::unique_ptr<LogFile>(
      new LogFile(std::move(path), std::move(options), std::move(*folder), std::move(opened->fd), size));
}

Status LogFile::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  // An empty file takes a line of any length, so an overlong line never rotates an empty file.
  // With a limit of 10, a second 7-byte line gives 14 and rotates; a sum equal to the limit still
  // fits.
  if (size_ > 0 && size_ + line.size() > options_.max_size_bytes) {
    if (Status rotated = RotateLocked(); !rotated) return rotated;
  }
  // write may take only part of the line; size_ grows by what was taken, so it stays right if a
  // later call fails.
  while (!line.empty()) {
    ssize_t n = ::write(fd_.get(), line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Wrapf(ErrnoError(errno), "failed to write log file {}", path_));
    line.remove_prefix(static_cast<size_t>(n));
    size_ += static_cast<uint64_t>(n);
  }
  return {};
}

std::string LogFile::BackupNameLocked() {
  // Two rotations within one millisecond still get names of their own.
  auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(SystemClock::now());
  // Also covers a clock set back: the name is then 1 ms past the last one, so a rename does not
  // land on a backup this object made earlier.
  if (now <= last_backup_time_) now = std::chrono::time_point_cast<std::chrono::milliseconds>(last_backup_time_) + std::chrono::milliseconds(1);
  last_backup_time_ = now;
  NameParts name = Split(name_);
  return name.stem + "-" + FormatTime(now) + name.ext;
}

Status LogFile::RotateLocked() {
  if (Status renamed = folder_.Rename(name_, BackupNameLocked()); !renamed) {
    return Fail(Wrapf(renamed.error(), "failed to rotate log file {}", path_));
  }
  auto opened = folder_.OpenAppend(name_, 0600);
  if (!opened) return Fail(Wrapf(opened.error(), "failed to open log file {}", path_));
  fd_ = std::move(opened->fd);
  size_ = 0;
  PruneLocked();
  return {};
}

void LogFile::PruneLocked() {
  const auto cutoff = SystemClock::now() - options_.max_age;
  std::vector<Backup> backups = ListBackups(folder_, Split(name_));
  for (size_t i = 0; i < backups.size(); ++i) {
    const Backup& backup = backups[i];
    // Compressed and plain backups share one ranking: with max_backups 2, indexes 0 and 1 stay
    // unless too old, and 2 onwards go whatever their age.
    if (i >= static_cast<size_t>(options_.max_backups) || backup.time < cutoff) {
      (void)folder_.Unlink(backup.name);
    } else if (options_.compress && !backup.compressed) {
      // A failure leaves the backup uncompressed; the next rotation tries again.
      (void)Gzip(folder_, backup.name, backup.name + ".gz");
    }
  }
}

}  // namespace korvel::engine::client
