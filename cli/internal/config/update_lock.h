// The lock that each read-modify-write of config.json or accounts.json holds,
// so that two commands at once both keep their change.
#pragma once

#include <chrono>
#include <string>

#include "lib/errors/errors.h"
#include "lib/fsutil/unique_fd.h"

namespace korvel::cli::config {

// Far longer than a read and a write take; a holder that never lets go
// (a stopped process) ends the wait with an error rather than a hang.
inline constexpr std::chrono::seconds kUpdateLockTimeout{30};

// An exclusive flock on "<path>.lock" in the file's folder, which must
// exist. The file itself is replaced by renames, so a lock on it would hold
// an inode that is about to go. The lock file is made and opened as the
// invoking user, as the files beside it are theirs under sudo. When another
// command holds it, a warning on the console logger names the file once, as
// the wait begins. Errors: "failed to lock <path>: another korvel command
// still holds it ..." when timeout passes, else "failed to lock <path>: ...".
Result<fsutil::UniqueFd> LockForUpdate(const std::string& path,
                                       std::chrono::milliseconds timeout = kUpdateLockTimeout);

}  // namespace korvel::cli::config
