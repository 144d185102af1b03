// Advisory locks that serialise a read-modify-write of a file between
// processes.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/fsutil/unique_fd.h"
#include "lib/fsutil/user_files.h"

namespace korvel::fsutil {

// Called once, on the calling thread, when the first try finds the lock
// held and the wait begins.
using LockWaitNotice = std::function<void()>;

// Takes an exclusive flock on fd, trying again until timeout has passed:
// "timed out waiting for the lock" (ErrorCode::kDeadlineExceeded), or the
// system call's error.
Status LockExclusive(int fd, std::chrono::milliseconds timeout, const LockWaitNotice& on_wait = {});

// Opens name in folder as the folder's user (made with mode 0600 when
// missing, refused when it is no regular file of that user) and locks it as
// LockExclusive does. The lock is held while the descriptor stays open.
// Only the folder's user (or root) may open the file, so no one else can
// hold the lock.
Result<UniqueFd> LockFileIn(const UserFolder& folder, std::string_view name, std::chrono::milliseconds timeout,
                            const LockWaitNotice& on_wait = {});

}  // namespace korvel::fsutil
