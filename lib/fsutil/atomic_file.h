// Replacing a file so that readers see either the old or the new bytes.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace korvel::fsutil {

struct AtomicWriteOptions {
  mode_t mode = 0600;
  // Temporary name: <prefix><random><suffix> in the target's folder.
  std::string temp_prefix = ".tmp-";
  std::string temp_suffix = ".tmp";
  // When set, the temporary file is given to this owner before the rename.
  std::optional<uid_t> owner_uid;
  std::optional<gid_t> owner_gid;
  // When the target is a symbolic link, replace the file it points to instead
  // of the link itself.
  bool follow_target_link = false;
};

// Writes data to a new temporary file in the target's folder (O_EXCL,
// close-on-exec, the given mode exactly), fsyncs it, renames it onto path and
// fsyncs the folder. The temporary file is removed on every failure, so the old
// file stays until the rename succeeds. Errors name the step:
// "failed to create temp file: ...", "failed to write temp file: ...",
// "failed to replace file: ...".
Status WriteFileAtomic(const std::string& path, std::string_view data,
                       const AtomicWriteOptions& options = {});

// The owner that files made for the invoking user should get: under sudo
// (effective uid 0 with SUDO_UID and SUDO_GID set) the invoking user, else none.
struct Owner {
  uid_t uid;
  gid_t gid;
};
std::optional<Owner> SudoInvoker();

// Creates path and its missing parents with mode (like mkdir -p); folders it
// creates are given to owner when set.
Status MakeDirs(const std::string& path, mode_t mode, std::optional<Owner> owner = std::nullopt);

// Reads a whole file; ErrorCode::kNotFound when it does not exist.
Result<std::string> ReadFile(const std::string& path);

// The folder part of path: "." without a slash, "/" for a file at the root.
std::string FolderOf(const std::string& path);

// Writes all of data to a blocking descriptor, through short writes and EINTR.
Status WriteAll(int fd, std::string_view data);

}  // namespace korvel::fsutil
