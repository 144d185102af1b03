#include "cli/internal/config/update_lock.h"

#include "lib/fsutil/file_lock.h"
#include "lib/fsutil/user_files.h"

namespace korvel::cli::config {

Result<fsutil::UniqueFd> LockForUpdate(const std::string& path) {
  const auto [folder_path, name] = fsutil::SplitPath(path);
  auto folder = fsutil::UserFolder::Open(folder_path, fsutil::InvokerIdentity());
  if (!folder) return Fail(Wrapf(folder.error(), "failed to lock {}", path));
  auto lock = fsutil::LockFileIn(*folder, name + ".lock", kUpdateLockTimeout);
  if (!lock) return Fail(Wrapf(lock.error(), "failed to lock {}", path));
  return lock;
}

}  // namespace korvel::cli::config
