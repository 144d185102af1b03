/*
 * Opens a path under a given identity, decides from its type whether it may be read, and reads it
 * into a string up to a cap. OpenToRead works in two steps inside WithIdentity: a descriptor that
 * only names the file is checked with fstat, then reopened for reading through /proc.
 * ReadRegularFile chains it with ReadOpenedFile, which takes the size from that same fstat as a
 * first hint and enforces the cap again on the bytes read.
 */
#include "lib/fsutil/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "lib/fsutil/unique_fd.h"

namespace korvel::fsutil {
namespace {

// Told by device number, not by path, so a link to the null device or another node for it counts
// too.
bool IsNullDevice(const struct stat& info) {
  return S_ISCHR(info.st_mode) && major(info.st_rdev) == 1 && minor(info.st_rdev) == 3;
}

}  // namespace

std::string SizeText(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  // The lower bound keeps 0, which also divides evenly, from reading as 0 MiB. 2097152 gives 2
  // MiB, 1572864 gives 1572864 bytes.
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

Result<OpenedFile> OpenToRead(const std::string& path, const FileIdentity& identity, ReadableKinds also) {
  OpenedFile file;
  UniqueFd handle;
  int error = 0;
  bool refused = false;
  Status as_user = WithIdentity(identity, [&] {
    handle.Reset(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!handle || ::fstat(handle.get(), &file.info) != 0) {
      error = errno;
      return;
    }
    const mode_t type = file.info.st_mode;
    refused = !(S_ISREG(type) || IsNullDevice(file.info) || (also.fifo && S_ISFIFO(type)) ||
                (also.directory && S_ISDIR(type)));
    if (refused) return;
    // The descriptor's own entry opens the very file that was checked.
    const std::string self = fmt::format("/proc/self/fd/{}", handle.get());
    file.fd.Reset(::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    error = errno;
  });
  if (!as_user) return Fail(Wrapf(as_user.error(), "open {}", path));
  if (refused) {
    if (S_ISDIR(file.info.st_mode)) return Fail(Wrapf(ErrnoError(EISDIR), "read {}", path));
    return Fail(Wrapf(Error("not a regular file"), "read {}", path));
  }
  // Has to come before the /proc test: ENOENT without a handle means the path itself is missing.
  if (!handle) return Fail(Wrapf(ErrnoError(error), "open {}", path));
  // The file was there a moment ago: a missing entry means no /proc.
  if (!file.fd && error == ENOENT) return Fail(Wrapf(Error("/proc is not mounted"), "open {}", path));
  if (!file.fd) return Fail(Wrapf(ErrnoError(error), "open {}", path));
  return file;
}

Result<std::string> ReadRegularFile(const std::string& path, std::size_t max_bytes, const FileIdentity& identity) {
  auto file = OpenToRead(path, identity);
  if (!file) return Fail(file.error());
  return ReadOpenedFile(*file, path, max_bytes);
}

Result<std::string> ReadOpenedFile(const OpenedFile& file, const std::string& path, std::size_t max_bytes) {
  auto too_large = [&] {
    return Fail(Wrapf(Error(fmt::format("file is larger than {}", SizeText(max_bytes))), "read {}", path));
  };
  const off_t size = file.info.st_size;
  if (size > 0 && static_cast<std::size_t>(size) > max_bytes) return too_large();

  // The size can change while it is read (and /proc reports 0): the cap
  // holds for what is read, not for what fstat said.
  std::string data;
  data.reserve(static_cast<std::size_t>(std::max<off_t>(size, 0)));
  char buf[65536];
  for (;;) {
    // With a cap of 4 and 3 bytes held, room is 2: a read of 1 leaves 4, within the cap, while a
    // read of 2 makes 5 and is refused.
    const std::size_t room = max_bytes - std::min(data.size(), max_bytes) + 1;  // one more shows an overrun
    const ssize_t n = ::read(file.fd.get(), buf, std::min(sizeof buf, room));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Wrapf(ErrnoError(errno), "read {}", path));
    }
    if (n == 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > max_bytes) return too_large();
  }
}

}  // namespace korvel::fsutil
