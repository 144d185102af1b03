/*
 * Passes a secret from the launching process to its background child through a file.
 * WriteSecretFile creates a fresh folder and the file in it; TakeSecretFile, in the child, checks
 * both, unlinks them and only then reads. The disappearance of the path serves as the signal back,
 * which AwaitSecretTaken watches for. SecretFiles cleans up on the launching side, where a file
 * already taken does no harm.
 */
#include "cli/cmd/up/client/secret_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "lib/fsutil/atomic_file.h"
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
  // Under sudo both ids are root's, while the file belongs to the user who ran it: SUDO_UID=1000
  // lets owner 1000 through.
  const char* sudo_uid = std::getenv("SUDO_UID");
  if (sudo_uid == nullptr || *sudo_uid == '\0') return false;
  char* end = nullptr;
  // strtoul sets errno on overflow but never clears it, so an old value would spoil the test
  // below.
  errno = 0;
  const unsigned long uid = std::strtoul(sudo_uid, &end, 10);
  return errno == 0 && *end == '\0' && uid == owner;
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
  Status written = fd ? fsutil::WriteAll(fd.get(), secret) : Fail(ErrnoError(errno));
  // A write error can surface as late as close. It is looked for only after a full write, so the
  // first error is the one reported.
  if (written && fd.Close() != 0) written = Fail(ErrnoError(errno));
  if (!written) {
    RemoveSecretFile(path);
    return Fail(Wrap(written.error(), "failed to write secret file"));
  }
  return path;
}

// The file goes first because rmdir removes only an empty folder. Both results are ignored, so
// calling this after the child took the file does nothing.
void RemoveSecretFile(const std::string& path) {
  ::unlink(path.c_str());
  ::rmdir(Folder(path).c_str());
}

SecretFiles::~SecretFiles() {
  for (const std::string& path : paths_) RemoveSecretFile(path);
}

bool AwaitSecretTaken(const task::Context& ctx, const std::string& path, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Only ENOENT counts as taken: a lookup that fails otherwise, say for lack of permission, reads
  // as still there.
  auto gone = [&] {
    struct stat info {};
    return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
  };
  // The child's unlink shows up as an event on the folder; the watch is in
  // place before the first look, so no removal is missed.
  fsutil::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  fsutil::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // Without a working watch there is a single look and no waiting.
  if (!watch || !wake ||
      ::inotify_add_watch(watch.get(), Folder(path).c_str(), IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF) < 0) {
    return gone();
  }
  // Declared after wake, so it is destroyed before the descriptor it writes to is closed.
  task::CancelRegistration on_cancel = ctx.AfterCancel([fd = wake.get()] { (void)::eventfd_write(fd, 1); });
  while (!gone()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ctx.Done()) return false;
    pollfd fds[] = {{.fd = watch.get(), .events = POLLIN, .revents = 0}, {.fd = wake.get(), .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) return gone();
    // Events only wake the loop, which looks at the path itself. They are drained so that the next
    // poll does not return at once on old ones.
    char events[4096];
    while (::read(watch.get(), events, sizeof events) > 0) {
    }
  }
  return true;
}

Result<std::string> TakeSecretFile(const std::string& path) {
  // Only what WriteSecretFile makes: the child runs as root and removes it.
  const std::string folder = Folder(path);
  // For /tmp/korvel-secret-a1b2c3/secret, folder_name is korvel-secret-a1b2c3 and parent below is
  // /tmp.
  const size_t base = folder.rfind('/');
  const std::string folder_name = folder.substr(base == std::string::npos ? 0 : base + 1);
  if (path.substr(folder.size()) != std::string("/") + kFileName || !folder_name.starts_with("korvel-secret-")) {
    return Failf("{} is not a secret file of korvel", path);
  }
  // Every step after the first goes through a checked descriptor, so a folder
  // swapped for a link meanwhile can send neither the read nor the removal
  // elsewhere.
  const std::string parent = base == std::string::npos ? "." : (base == 0 ? "/" : folder.substr(0, base));
  fsutil::UniqueFd parent_fd(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd) return Fail(Wrapf(ErrnoError(errno), "failed to open {}", parent));
  fsutil::UniqueFd folder_fd(
      ::openat(parent_fd.get(), folder_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder_fd) {
    if (errno == ELOOP || errno == ENOTDIR) return Failf("{} is not a private folder", folder);
    return Fail(Wrapf(ErrnoError(errno), "failed to stat {}", folder));
  }
  struct stat folder_info {};
  if (::fstat(folder_fd.get(), &folder_info) != 0) return Fail(Wrapf(ErrnoError(errno), "failed to stat {}", folder));
  if ((folder_info.st_mode & 077) != 0 || !AllowedOwner(folder_info.st_uid)) {
    return Failf("{} is not a private folder", folder);
  }
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the S_ISREG check then refuses.
  fsutil::UniqueFd fd(::openat(folder_fd.get(), kFileName, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Fail(Wrapf(ErrnoError(errno), "failed to open {}", path));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return Fail(Wrapf(ErrnoError(errno), "failed to stat {}", path));
  if (!S_ISREG(info.st_mode)) return Failf("{} is not a regular file", path);
  if ((info.st_mode & 077) != 0) return Failf("{} is readable or writable by others", path);
  if (!AllowedOwner(info.st_uid)) return Failf("{} belongs to another user", path);
  // Gone from the disk as soon as it is known to be ours, whatever follows.
  ::unlinkat(folder_fd.get(), kFileName, 0);
  ::unlinkat(parent_fd.get(), folder_name.c_str(), AT_REMOVEDIR);
  // The open descriptor keeps the data readable although the name is gone.
  std::string secret;
  char buffer[4096];
  // A file of exactly 65536 bytes passes: the loop runs once more at that size and sees the end.
  // One byte more leaves the loop and is refused, with the file already removed.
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
