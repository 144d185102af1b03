/*
 * Rotates and opens the client's log file, points both loggers at it, and can tell whether a log
 * path is really one of the program's own stores. SetupLogFile opens the folder once as the given
 * user, lets RotateLogFile move an old log aside and call CleanupOldLogFiles, then opens the log
 * and shares one writer between the console logger and the plain logger. The plain logger is a
 * single process-wide object whose mutex covers both changing the writer and writing a line.
 * SetupLogFile does not run CheckLogFileIsNoStore itself.
 */
#include "cli/cmd/up/client/client_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "cli/internal/version/version.h"
#include "lib/text/quote.h"

namespace korvel::cli::cmd::up::client {

namespace {

constexpr int kKeepDays = 30;

std::tm LocalTime(std::time_t time) {
  std::tm local{};
  localtime_r(&time, &local);
  return local;
}

// "client-" four digits "-" two digits "-" two digits ".log", nothing else.
bool IsRotatedName(std::string_view name) {
  constexpr std::string_view kPattern = "client-0000-00-00.log";
  if (name.size() != kPattern.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const bool digit = name[i] >= '0' && name[i] <= '9';
    // A '0' in the pattern stands for any digit and every other character for itself. The name
    // client-2026-4-01.log already fails on length, 20 against 21, while a number that is no real
    // month still passes.
    if (kPattern[i] == '0' ? !digit : name[i] != kPattern[i]) return false;
  }
  return true;
}

struct PlainLogger {
  std::mutex mu;  // leaf; guards writer and serialises lines
  std::shared_ptr<logger::Writer> writer;
};

PlainLogger& Plain() {
  static PlainLogger plain;
  return plain;
}

// The path made absolute, with ".", ".." and the links of what exists
// resolved: two spellings of one place come out the same.
std::string Resolved(const std::string& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (!error) {
    std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, error);
    if (!error) return resolved.string();
  }
  return std::filesystem::path(path).lexically_normal().string();
}

struct Identity {
  dev_t device;
  ino_t inode;
};

// stat follows links, so a link yields its target's identity; a path that cannot be examined, such
// as a missing file, yields nothing.
std::optional<Identity> IdentityOf(const std::string& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return Identity{info.st_dev, info.st_ino};
}

}  // namespace

std::vector<StoreFile> StoreFiles(const config::Config* configuration, const config::AccountStore* store) {
  std::vector<StoreFile> files;
  auto add = [&files](const std::string& path, const std::string& what) {
    if (path.empty()) return;
    files.push_back({path, what});
    files.push_back({path + ".lock", what + "'s lock file"});
  };
  // The loaded path and the looked-up path are both listed even when equal: a duplicate costs only
  // another comparison.
  if (configuration != nullptr) add(configuration->FilePath(), "the configuration file");
  if (auto path = config::ConfigFilePath()) add(*path, "the configuration file");
  if (store != nullptr) add(store->FilePath(), "the account store");
  if (auto path = config::AccountsFilePath()) add(*path, "the account store");
  if (auto path = version::cache::FilePath()) files.push_back({*path, "the update-check cache"});
  return files;
}

Status CheckLogFileIsNoStore(const std::string& log_file, const std::vector<StoreFile>& stores) {
  if (log_file.empty()) return {};
  const std::string log_path = Resolved(log_file);
  // Needed for hard links, whose resolved paths differ though the file is one. It is empty when
  // the log does not exist yet; then the paths alone decide, which still catches a store that is
  // not there either.
  const std::optional<Identity> log_identity = IdentityOf(log_file);
  for (const StoreFile& store : stores) {
    bool same = Resolved(store.path) == log_path;
    if (!same && log_identity) {
      const std::optional<Identity> identity = IdentityOf(store.path);
      same = identity && identity->device == log_identity->device && identity->inode == log_identity->inode;
    }
    if (same) return Failf("invalid log_file {}: it is {} ({})", text::Quote(log_file), store.what, store.path);
  }
  return {};
}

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

Status RotateLogFile(const fsutil::UserFolder& dir, std::string_view name, LogClock::time_point now) {
  auto info = dir.Stat(name);
  if (!info) {
    if (info.error().Code() == ErrorCode::kNotFound) return {};
    return Fail(Wrap(info.error(), "failed to stat log file"));
  }
  // Anything else is refused by the open that follows.
  if (!S_ISREG(info->st_mode)) return {};
  const std::tm modified = LocalTime(info->st_mtim.tv_sec);
  const std::tm today = LocalTime(LogClock::to_time_t(now));
  if (modified.tm_year == today.tm_year && modified.tm_yday == today.tm_yday) return {};
  // The name takes the day of the last write, not today: a log last written on 14 June and rotated
  // on 15 June becomes client-2026-06-14.log.
  const std::string rotated =
      fmt::format("client-{:04}-{:02}-{:02}.log", modified.tm_year + 1900, modified.tm_mon + 1, modified.tm_mday);
  if (Status renamed = dir.Rename(name, rotated); !renamed) return Fail(Wrap(renamed.error(), "failed to rotate log file"));
  // A rename leaves the modification time as it was, so the file just rotated is judged by its
  // last write like the others.
  CleanupOldLogFiles(dir, kKeepDays, now);
  return {};
}

void CleanupOldLogFiles(const fsutil::UserFolder& dir, int days, LogClock::time_point now) {
  std::tm cutoff_day = LocalTime(LogClock::to_time_t(now));
  // The day may fall to zero or below, and mktime carries it into earlier months: 15 June less 30
  // is day -15, which becomes 16 May. The -1 below lets mktime work out daylight saving for that
  // date, so the cutoff keeps the same clock time.
  cutoff_day.tm_mday -= days;
  cutoff_day.tm_isdst = -1;
  const std::time_t cutoff = std::mktime(&cutoff_day);

  auto names = dir.List();
  if (!names) return;
  for (const std::string& name : *names) {
    if (!IsRotatedName(name)) continue;
    auto info = dir.Stat(name);
    if (!info || S_ISDIR(info->st_mode)) continue;
    // The modification time decides, not the date in the name, and a file exactly at the cutoff
    // stays.
    if (info->st_mtim.tv_sec < cutoff) (void)dir.Unlink(name);
  }
}

Status SetupLogFile(const std::string& path, const fsutil::FileIdentity& identity, LogClock::time_point now) {
  const auto [folder_path, name] = fsutil::SplitPath(path);
  auto folder = fsutil::UserFolder::Open(folder_path, identity);
  if (!folder) return Fail(Wrap(folder.error(), "failed to open log file"));
  // Rotation comes before the open, since a descriptor opened first would follow the file to its
  // rotated name. The warning goes wherever the plain logger writes at this point, not yet to the
  // new file.
  if (Status rotated = RotateLogFile(*folder, name, now); !rotated) {
    PlainLog(fmt::format("Warning: failed to rotate log file: {}", rotated.error().What()));
  }
  auto opened = folder->OpenAppend(name, 0666);
  if (!opened) return Fail(Wrap(opened.error(), "failed to open log file"));
  std::shared_ptr<logger::Writer> file = logger::NewFdWriter(opened->fd.Release(), /*owned=*/true);
  logger::GetLogger().SetOutput(file, file);
  SetPlainLogOutput(file);
  return {};
}

}  // namespace korvel::cli::cmd::up::client
