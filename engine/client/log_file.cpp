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

constexpr std::string_view kTimeLayout = "YYYY-MM-DDTHH-MM-SS.mmm";

struct NameParts {
  std::string dir;
  std::string stem;  // "engine" of "engine.log"
  std::string ext;   // ".log"
};

NameParts Split(const std::string& path) {
  fs::path p(path);
  return {p.parent_path().empty() ? std::string(".") : p.parent_path().string(), p.stem().string(),
          p.extension().string()};
}

std::string FormatTime(SystemClock::time_point time) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  time_t seconds = static_cast<time_t>(ms / 1000);
  struct tm utc {};
  gmtime_r(&seconds, &utc);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H-%M-%S", &utc);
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
  return SystemClock::from_time_t(timegm(&utc)) + std::chrono::milliseconds(ms);
}

struct Backup {
  std::string path;
  SystemClock::time_point time;
  bool compressed = false;
};

std::vector<Backup> ListBackups(const NameParts& name) {
  std::vector<Backup> backups;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(name.dir, ec)) {
    std::string file = entry.path().filename().string();
    std::string_view rest(file);
    if (!rest.starts_with(name.stem + "-")) continue;
    rest.remove_prefix(name.stem.size() + 1);
    bool compressed = false;
    if (rest.ends_with(name.ext + ".gz")) {
      compressed = true;
      rest.remove_suffix(name.ext.size() + 3);
    } else if (rest.ends_with(name.ext)) {
      rest.remove_suffix(name.ext.size());
    } else {
      continue;
    }
    if (auto time = ParseTime(rest)) backups.push_back({entry.path().string(), *time, compressed});
  }
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.time > b.time; });
  return backups;
}

Status Gzip(const std::string& from, const std::string& to) {
  fsutil::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Fail(Wrapf(ErrnoError(errno), "failed to open {}", from));
  int out_fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out_fd < 0) return Fail(Wrapf(ErrnoError(errno), "failed to create {}", to));
  gzFile out = gzdopen(out_fd, "wb");
  if (out == nullptr) {
    ::close(out_fd);
    return Failf("failed to start compressing {}", to);
  }
  char buffer[64 * 1024];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in.get(), buffer, sizeof buffer);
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
  if (gzclose(out) != Z_OK) ok = false;
  if (!ok) {
    ::unlink(to.c_str());
    return Failf("failed to compress {}", from);
  }
  ::unlink(from.c_str());
  return {};
}

Result<fsutil::UniqueFd> OpenForAppend(const std::string& path) {
  fsutil::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!fd) return Fail(Wrapf(ErrnoError(errno), "failed to open log file {}", path));
  return fd;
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

LogFile::LogFile(std::string path, LogFileOptions options, fsutil::UniqueFd fd, uint64_t size)
    : path_(std::move(path)), options_(options), fd_(std::move(fd)), size_(size) {}

Result<std::unique_ptr<LogFile>> LogFile::Open(std::string path, LogFileOptions options) {
  auto fd = OpenForAppend(path);
  if (!fd) return Fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Fail(Wrapf(ErrnoError(errno), "failed to open log file {}", path));
  return std::unique_ptr<LogFile>(new LogFile(std::move(path), options, std::move(*fd), static_cast<uint64_t>(st.st_size)));
}

Status LogFile::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  if (size_ > 0 && size_ + line.size() > options_.max_size_bytes) {
    if (Status rotated = RotateLocked(); !rotated) return rotated;
  }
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
  if (now <= last_backup_time_) now = std::chrono::time_point_cast<std::chrono::milliseconds>(last_backup_time_) + std::chrono::milliseconds(1);
  last_backup_time_ = now;
  NameParts name = Split(path_);
  return (fs::path(name.dir) / (name.stem + "-" + FormatTime(now) + name.ext)).string();
}

Status LogFile::RotateLocked() {
  std::string backup = BackupNameLocked();
  if (::rename(path_.c_str(), backup.c_str()) != 0) {
    return Fail(Wrapf(ErrnoError(errno), "failed to rotate log file {}", path_));
  }
  auto fd = OpenForAppend(path_);
  if (!fd) return Fail(fd.error());
  fd_ = std::move(*fd);
  size_ = 0;
  PruneLocked();
  return {};
}

void LogFile::PruneLocked() {
  const auto cutoff = SystemClock::now() - options_.max_age;
  std::vector<Backup> backups = ListBackups(Split(path_));
  for (size_t i = 0; i < backups.size(); ++i) {
    const Backup& backup = backups[i];
    if (i >= static_cast<size_t>(options_.max_backups) || backup.time < cutoff) {
      ::unlink(backup.path.c_str());
    } else if (options_.compress && !backup.compressed) {
      // A failure leaves the backup uncompressed; the next rotation tries again.
      (void)Gzip(backup.path, backup.path + ".gz");
    }
  }
}

}  // namespace korvel::engine::client
