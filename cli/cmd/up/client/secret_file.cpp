#include "cli/cmd/up/client/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "lib/fsutil/unique_fd.h"

namespace korvel::cli::cmd::up::client {

namespace {

constexpr char kFileName[] = "secret";
// Far more than any device secret; the file is ours, but a root process
// reads it.
constexpr size_t kMaxSecretBytes = 64 * 1024;

std::string Folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

bool AllowedOwner(uid_t owner) {
  if (owner == geteuid() || owner == getuid()) return true;
  const char* sudo_uid = std::getenv("SUDO_UID");
  if (sudo_uid == nullptr || *sudo_uid == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long uid = std::strtoul(sudo_uid, &end, 10);
  return errno == 0 && *end == '\0' && uid == owner;
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::string> WriteSecretFile(std::string_view secret) {
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/korvel-secret-XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) {
    return Fail(Wrap(ErrnoError(errno), "failed to create secret folder"));
  }
  const std::string path = folder + "/" + kFileName;
  fsutil::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  Status written = fd ? WriteAll(fd.get(), secret) : Fail(ErrnoError(errno));
  if (written && fd.Close() != 0) written = Fail(ErrnoError(errno));
  if (!written) {
    RemoveSecretFile(path);
    return Fail(Wrap(written.error(), "failed to write secret file"));
  }
  return path;
}

void RemoveSecretFile(const std::string& path) {
  ::unlink(path.c_str());
  ::rmdir(Folder(path).c_str());
}

Result<std::string> TakeSecretFile(const std::string& path) {
  // Only what WriteSecretFile makes: the child runs as root and removes it.
  const std::string folder = Folder(path);
  const size_t base = folder.rfind('/');
  if (path.substr(folder.size()) != std::string("/") + kFileName ||
      folder.compare(base == std::string::npos ? 0 : base + 1, 14, "korvel-secret-") != 0) {
    return Failf("{} is not a secret file of korvel", path);
  }
  struct stat folder_info {};
  if (::lstat(folder.c_str(), &folder_info) != 0) return Fail(Wrapf(ErrnoError(errno), "failed to stat {}", folder));
  if (!S_ISDIR(folder_info.st_mode) || (folder_info.st_mode & 077) != 0 || !AllowedOwner(folder_info.st_uid)) {
    return Failf("{} is not a private folder", folder);
  }
  fsutil::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Fail(Wrapf(ErrnoError(errno), "failed to open {}", path));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return Fail(Wrapf(ErrnoError(errno), "failed to stat {}", path));
  if (!S_ISREG(info.st_mode)) return Failf("{} is not a regular file", path);
  if ((info.st_mode & 077) != 0) return Failf("{} is readable or writable by others", path);
  if (!AllowedOwner(info.st_uid)) return Failf("{} belongs to another user", path);
  // Gone from the disk as soon as it is known to be ours, whatever follows.
  RemoveSecretFile(path);
  std::string secret;
  char buffer[4096];
  while (secret.size() <= kMaxSecretBytes) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Wrapf(ErrnoError(errno), "failed to read {}", path));
    if (n == 0) return secret;
    secret.append(buffer, static_cast<size_t>(n));
  }
  return Failf("{} is too large", path);
}

}  // namespace korvel::cli::cmd::up::client
