/*
 * Locks a file beside the given path as the invoking user and reports failures under that path,
 * with a timeout told apart from other errors.
 */
#include "cli/internal/config/update_lock.h"

#include "cli/internal/logger/logger.h"
#include "lib/fsutil/file_lock.h"
#include "lib/fsutil/user_files.h"

namespace korvel::cli::config {

// The returned descriptor holds the lock, so a caller keeps it until its new file is in place;
// closing it sooner lets another command read the old content.
Result<fsutil::UniqueFd> LockForUpdate(const std::string& path, std::chrono::milliseconds timeout) {
  const auto [folder_path, name] = fsutil::SplitPath(path);
  auto folder = fsutil::UserFolder::Open(folder_path, fsutil::InvokerIdentity());
  if (!folder) return Fail(Wrapf(folder.error(), "failed to lock {}", path));
  // A wait that says nothing looks like a hang: the user learns at once what
  // it waits for.
  auto lock = fsutil::LockFileIn(*folder, name + ".lock", timeout, [&] {
    logger::Warning("Another korvel command is changing {}; waiting for it to finish", path);
  });
  if (!lock && lock.error().Is(ErrorCode::kDeadlineExceeded)) {
    return Failf("failed to lock {}: another korvel command still holds it (the lock {}.lock); try again once it "
                 "has finished",
                 path, path);
  }
  if (!lock) return Fail(Wrapf(lock.error(), "failed to lock {}", path));
  return lock;
}

}  // namespace korvel::cli::config
