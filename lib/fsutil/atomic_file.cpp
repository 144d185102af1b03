/*
 * Reads files whole, creates folder trees and replaces files so that readers see either the old
 * content or the new. WriteFileAtomic prepares a temporary file beside the target, sets its mode
 * and owner, writes and syncs it, and only then renames it over the target. SudoInvoker yields the
 * owner that MakeDirs can give to folders it creates. Failures come back as errors naming the step
 * or path.
 */
#include "lib/fsutil/atomic_file.h"

#include "lib/fsutil/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <random>

namespace korvel::fsutil {
namespace {


std::string RandomPart() {
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::random_device rd;
  // The array holds 36 characters and a terminating zero, so sizeof is 37 and the last valid index
  // 35.
  std::uniform_int_distribution<int> pick(0, sizeof kAlphabet - 2);
  std::string part(10, '0');
  for (char& c : part) c = kAlphabet[pick(rd)];
  return part;
}

Error StepError(const char* step, int errnum) { return Wrap(ErrnoError(errnum), step); }

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& options) {
  std::string target = path;
  // Renaming onto a link would replace the link itself, so the file it leads to becomes the
  // target.
  if (options.follow_target_link) {
    std::error_code ec;
    if (std::filesystem::is_symlink(target, ec)) {
      auto resolved = std::filesystem::canonical(target, ec);
      if (ec) return Fail(Wrap(Error(ec.message()), "failed to resolve link"));
      target = resolved.string();
    }
  }
  std::string folder = FolderOf(target);

  std::string temp;
  UniqueFd fd;
  // Only a name collision is retried, up to 100 times; other errors return at once.
  for (int attempt = 0; attempt < 100 && fd.get() < 0; ++attempt) {
    // The same folder as the target, because rename cannot cross file systems.
    temp = folder + "/" + options.temp_prefix + RandomPart() + options.temp_suffix;
    // O_EXCL refuses an existing name, and 0600 keeps the file private until its final mode is
    // set.
    fd = UniqueFd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0 && errno != EEXIST) return Fail(StepError("failed to create temp file", errno));
  }
  if (fd.get() < 0) return Fail(StepError("failed to create temp file", EEXIST));

  // errnum is passed by value, so unlink cannot overwrite the errno being reported.
  auto fail = [&](const char* step, int errnum) {
    ::unlink(temp.c_str());
    return Fail(StepError(step, errnum));
  };
  // fchmod: the mode must not depend on the umask.
  if (::fchmod(fd.get(), options.mode) != 0) return fail("failed to set file mode", errno);
  if (options.owner_uid || options.owner_gid) {
    // An id of -1 tells fchown to leave that one unchanged.
    uid_t uid = options.owner_uid.value_or(static_cast<uid_t>(-1));
    gid_t gid = options.owner_gid.value_or(static_cast<gid_t>(-1));
    if (::fchown(fd.get(), uid, gid) != 0) return fail("failed to set file owner", errno);
  }
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("failed to write temp file", errno);
    }
    // write may take only part of the data; the loop goes on from there.
    off += static_cast<size_t>(n);
  }
  // Synced before the rename, so a crash cannot leave the new name on unwritten data.
  if (::fsync(fd.get()) != 0) return fail("failed to sync temp file", errno);
  if (fd.Close() != 0) return fail("failed to close temp file", errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail("failed to replace file", errno);

  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());  // best effort: the rename is done
  return {};
}

std::optional<Owner> SudoInvoker() {
  if (::geteuid() != 0) return std::nullopt;
  const char* uid = std::getenv("SUDO_UID");
  const char* gid = std::getenv("SUDO_GID");
  if (uid == nullptr || gid == nullptr || *uid == '\0' || *gid == '\0') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  unsigned long u = std::strtoul(uid, &end, 10);
  // Rejects trailing characters, as in "10x", and UINT_MAX, which as a uid would mean "unchanged"
  // to chown.
  if (errno != 0 || *end != '\0' || u >= UINT_MAX) return std::nullopt;
  unsigned long g = std::strtoul(gid, &end, 10);
  if (errno != 0 || *end != '\0' || g >= UINT_MAX) return std::nullopt;
  return Owner{static_cast<uid_t>(u), static_cast<gid_t>(g)};
}

Status MakeDirs(const std::string& path, mode_t mode, std::optional<Owner> owner) {
  if (path.empty()) return {};
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Errorf("mkdir {}: not a directory", path));
  }
  std::string parent = FolderOf(path);
  // Parents come first: for "/a/b/c" with only "/a" present, the recursion stops at "/a", then
  // makes "/a/b" and "/a/b/c".
  if (parent != path && parent != "." && parent != "/") {
    if (auto st = MakeDirs(parent, mode, owner); !st) return st;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // The path can appear after the stat above; it then keeps its owner.
    if (errno == EEXIST) return {};
    return Fail(Wrapf(ErrnoError(errno), "mkdir {}", path));
  }
  // Reached only for a folder made here, so existing ones are not chowned.
  if (owner && ::chown(path.c_str(), owner->uid, owner->gid) != 0) {
    return Fail(Wrapf(ErrnoError(errno), "chown {}", path));
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(Wrapf(ErrnoError(errno), "open {}", path));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Wrapf(ErrnoError(errno), "read {}", path));
    }
    // Reads until end of file rather than trusting a size, which files under /proc report as 0.
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// "a/b" gives "a", "/etc" gives "/", and a bare "name" gives ".".
std::string FolderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// fd stays open and the caller's; on an error, part of data may already be written.
Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace korvel::fsutil
