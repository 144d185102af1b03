#include "lib/fsutil/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "lib/fsutil/unique_fd.h"

namespace korvel::fsutil {

std::string SizeText(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

Result<std::string> ReadRegularFile(const std::string& path, std::size_t max_bytes) {
  // O_NONBLOCK: the open of a FIFO returns at once instead of waiting for a
  // writer; it changes nothing for a regular file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return Fail(Wrapf(ErrnoError(errno), "open {}", path));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return Fail(Wrapf(ErrnoError(errno), "read {}", path));
  if (S_ISDIR(info.st_mode)) return Fail(Wrapf(ErrnoError(EISDIR), "read {}", path));
  if (!S_ISREG(info.st_mode)) return Fail(Wrapf(Error("not a regular file"), "read {}", path));
  auto too_large = [&] {
    return Fail(Wrapf(Error(fmt::format("file is larger than {}", SizeText(max_bytes))), "read {}", path));
  };
  if (info.st_size > 0 && static_cast<std::size_t>(info.st_size) > max_bytes) return too_large();

  // The size can change while it is read (and /proc reports 0): the cap
  // holds for what is read, not for what fstat said.
  std::string data;
  data.reserve(static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)));
  char buf[65536];
  for (;;) {
    const std::size_t room = max_bytes - std::min(data.size(), max_bytes) + 1;  // one more shows an overrun
    const ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, room));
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
