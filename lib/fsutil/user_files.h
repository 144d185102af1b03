// Files that a root process opens on a user's behalf.
//
// Root's own checks on a path the user can change are always late: the user
// swaps a link in between. So every step runs with the user's file-system
// identity (fsuid, fsgid and supplementary groups of the calling thread only),
// and the kernel allows root exactly what that user could do: a link planted
// at the log path into /etc, or a configured path under /etc, meets the user's
// permissions, not root's. Files are then opened relative to a folder
// descriptor, never through a link, and must be regular with one link.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/fsutil/unique_fd.h"

namespace korvel::fsutil {

// Whose rights file operations use.
struct FileIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
};

// The user this process acts for: under sudo (effective uid 0 with SUDO_UID
// and SUDO_GID) the invoking user with the groups of their account; otherwise
// this process's own identity.
FileIdentity InvokerIdentity();

// The identity of a user id as its account has it (primary group and
// supplementary groups); gid and no supplementary groups when the account
// cannot be looked up.
FileIdentity IdentityOf(uid_t uid, gid_t gid);

// Runs body on the calling thread with the identity's file-system rights and
// restores the thread's own before returning, on every path. Without root
// only one's own identity can be taken ("cannot act as uid N"). Other threads
// keep their rights throughout.
Status WithIdentity(const FileIdentity& identity, const std::function<void()>& body);

// A result from an entry of a UserFolder that was opened.
struct OpenedFile {
  UniqueFd fd;
  struct stat info {};
  bool created = false;
};

// A folder opened as a user; every operation names one entry of it (no "/",
// not "." or "..") and runs with that user's identity. Moving only; not
// thread-safe by itself (callers serialise).
class UserFolder {
 public:
  // Opens the folder as the user (links in the path are followed as that user
  // would follow them). Error: "failed to open folder <path>: <reason>".
  static Result<UserFolder> Open(const std::string& path, FileIdentity identity);

  // Opens an entry for appending, creating it with mode (less the umask) when
  // missing. Refuses a link, anything but a regular file and a file with more
  // than one name or of an owner other than the user or root: "<path> is a
  // symbolic link", "<path> is not a regular file", "<path> has other hard
  // links", "<path> belongs to another user". A FIFO never blocks the open.
  Result<OpenedFile> OpenAppend(std::string_view name, mode_t mode) const;
  // Creates or truncates an entry for writing, with the same checks.
  Result<OpenedFile> OpenTruncate(std::string_view name, mode_t mode) const;
  // Opens an existing entry for reading, with the same checks.
  Result<OpenedFile> OpenRead(std::string_view name) const;

  // The entry's own information (a link is not followed).
  Result<struct stat> Stat(std::string_view name) const;
  // Renames an entry to another name in the folder, replacing that one.
  Status Rename(std::string_view from, std::string_view to) const;
  Status Unlink(std::string_view name) const;
  // The names in the folder, without "." and "..".
  Result<std::vector<std::string>> List() const;

  const std::string& path() const { return path_; }
  const FileIdentity& identity() const { return identity_; }
  int fd() const { return fd_.get(); }
  // "<folder>/<name>", for messages.
  std::string PathOf(std::string_view name) const;

 private:
  UserFolder(std::string path, FileIdentity identity, UniqueFd fd)
      : path_(std::move(path)), identity_(std::move(identity)), fd_(std::move(fd)) {}
  Result<OpenedFile> OpenEntry(std::string_view name, int flags, mode_t mode) const;

  std::string path_;
  FileIdentity identity_;
  UniqueFd fd_;
};

// Splits a file path into its folder ("." for a bare name, "/" at the root)
// and its last component.
std::pair<std::string, std::string> SplitPath(const std::string& path);

}  // namespace korvel::fsutil
