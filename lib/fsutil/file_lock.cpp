#include "lib/fsutil/file_lock.h"

#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace korvel::fsutil {

Status LockExclusive(int fd, std::chrono::milliseconds timeout, const LockWaitNotice& on_wait) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // flock has no time-out of its own; a holder keeps the lock for a read and
  // a write, so short pauses that grow find it free soon after.
  std::chrono::milliseconds pause = 1ms;
  bool told = false;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Fail(Wrap(ErrnoError(errno), "flock"));
    if (!told && on_wait) on_wait();
    told = true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Fail(MakeError("timed out waiting for the lock", ErrorCode::kDeadlineExceeded));
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50ms));
  }
  return {};
}

Result<UniqueFd> LockFileIn(const UserFolder& folder, std::string_view name, std::chrono::milliseconds timeout,
                            const LockWaitNotice& on_wait) {
  auto opened = folder.OpenAppend(name, 0600);
  if (!opened) return Fail(opened.error());
  if (auto locked = LockExclusive(opened->fd.get(), timeout, on_wait); !locked) {
    return Fail(Wrapf(locked.error(), "lock {}", folder.PathOf(name)));
  }
  return std::move(opened->fd);
}

}  // namespace korvel::fsutil
