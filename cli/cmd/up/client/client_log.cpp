#include "cli/cmd/up/client/client_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "lib/fsutil/unique_fd.h"

namespace korvel::cli::cmd::up::client {

namespace {

constexpr int kKeepDays = 30;

std::tm LocalTime(std::time_t time) {
  std::tm local{};
  localtime_r(&time, &local);
  return local;
}

std::string Join(const std::string& dir, const std::string& name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

struct PlainLogger {
  std::mutex mu;  // leaf; guards writer and serialises lines
  std::shared_ptr<logger::Writer> writer;
};

PlainLogger& Plain() {
  static PlainLogger plain;
  return plain;
}

}  // namespace

void SetPlainLogOutput(std::shared_ptr<logger::Writer> writer) {
  PlainLogger& plain = Plain();
  std::lock_guard lock(plain.mu);
  plain.writer = std::move(writer);
}

void PlainLog(std::string_view line) {
  const std::tm now = LocalTime(std::time(nullptr));
  std::string text = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}", now.tm_year + 1900, now.tm_mon + 1,
                                 now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec, line);
  if (text.empty() || text.back() != '\n') text += '\n';
  PlainLogger& plain = Plain();
  std::lock_guard lock(plain.mu);
  if (!plain.writer) plain.writer = logger::NewFdWriter(STDERR_FILENO);
  plain.writer->Write(text);
}

Status RotateLogFile(const std::string& dir, const std::string& path, LogClock::time_point now) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return Fail(Wrap(ErrnoError(errno), "failed to stat log file"));
  }
  const std::tm modified = LocalTime(info.st_mtim.tv_sec);
  const std::tm today = LocalTime(LogClock::to_time_t(now));
  if (modified.tm_year == today.tm_year && modified.tm_yday == today.tm_yday) return {};
  const std::string rotated = Join(dir, fmt::format("client-{:04}-{:02}-{:02}.log", modified.tm_year + 1900,
                                                    modified.tm_mon + 1, modified.tm_mday));
  if (::rename(path.c_str(), rotated.c_str()) != 0) {
    return Fail(Wrap(ErrnoError(errno), "failed to rotate log file"));
  }
  CleanupOldLogFiles(dir, kKeepDays, now);
  return {};
}

void CleanupOldLogFiles(const std::string& dir, int days, LogClock::time_point now) {
  std::tm cutoff_day = LocalTime(LogClock::to_time_t(now));
  cutoff_day.tm_mday -= days;
  cutoff_day.tm_isdst = -1;
  const std::time_t cutoff = std::mktime(&cutoff_day);

  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
  if (!listing) return;
  const int dir_fd = ::dirfd(listing.get());
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with("client-") || !name.ends_with(".log")) continue;
    struct stat info {};
    if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(info.st_mode)) continue;
    if (info.st_mtim.tv_sec < cutoff) ::unlinkat(dir_fd, entry->d_name, 0);
  }
}

Status SetupLogFile(const std::string& path, LogClock::time_point now) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  if (Status rotated = RotateLogFile(dir, path, now); !rotated) {
    PlainLog(fmt::format("Warning: failed to rotate log file: {}", rotated.error().What()));
  }
  fsutil::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return Fail(Wrap(ErrnoError(errno), "failed to open log file"));
  std::shared_ptr<logger::Writer> file = logger::NewFdWriter(fd.Release(), /*owned=*/true);
  logger::GetLogger().SetOutput(file, file);
  SetPlainLogOutput(file);
  return {};
}

}  // namespace korvel::cli::cmd::up::client
