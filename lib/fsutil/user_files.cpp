/*
 * Performs file operations with the file-system rights of a chosen user and keeps them inside one
 * opened folder. WithIdentity is the core: as root it switches the calling thread's groups, fsgid
 * and fsuid around a callback, and ThreadRights puts the old ones back. UserFolder::Open obtains
 * the folder's descriptor that way, and the entry methods make their system calls on a checked
 * name relative to it. Errno is copied inside the callbacks, because restoring the rights makes
 * system calls of its own.
 */
#include "lib/fsutil/user_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "lib/fsutil/atomic_file.h"

namespace korvel::fsutil {

namespace {

// glibc's setgroups changes every thread of the process (and setfsuid has no
// such wrapper to worry about); the raw system calls change only the calling
// thread's credentials, which is what a short switch around one call needs.
long SetThreadGroups(const std::vector<gid_t>& groups) {
  return ::syscall(SYS_setgroups, groups.size(), groups.data());
}
// setfsuid/setfsgid return the previous value and report no error; asking
// with an invalid id (-1) returns the current one unchanged.
uid_t SetThreadFsuid(uid_t uid) { return static_cast<uid_t>(::syscall(SYS_setfsuid, uid)); }
gid_t SetThreadFsgid(gid_t gid) { return static_cast<gid_t>(::syscall(SYS_setfsgid, gid)); }

// The calling thread's file-system rights, put back when it goes.
class ThreadRights {
 public:
  ThreadRights() : fsuid_(SetThreadFsuid(static_cast<uid_t>(-1))), fsgid_(SetThreadFsgid(static_cast<gid_t>(-1))) {
    const int n = ::getgroups(0, nullptr);
    if (n > 0) {
      groups_.resize(static_cast<size_t>(n));
      groups_.resize(static_cast<size_t>(std::max(::getgroups(n, groups_.data()), 0)));
    }
  }
  ThreadRights(const ThreadRights&) = delete;
  ThreadRights& operator=(const ThreadRights&) = delete;
  ~ThreadRights() {
    SetThreadFsuid(fsuid_);
    SetThreadFsgid(fsgid_);
    // Root taking its own ids and groups back cannot fail; a thread left with
    // a user's rights would act wrongly for the rest of the process.
    if (SetThreadGroups(groups_) != 0 || SetThreadFsuid(static_cast<uid_t>(-1)) != fsuid_ ||
        SetThreadFsgid(static_cast<gid_t>(-1)) != fsgid_) {
      std::abort();
    }
  }

 private:
  uid_t fsuid_;
  gid_t fsgid_;
  std::vector<gid_t> groups_;
};

// Keeps an operation on a direct entry of the folder: a name such as ../x or a/b would lead
// elsewhere, and . or .. is the folder itself or its parent.
Status CheckName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return Failf("{:?} is not a file name", name);
  }
  return {};
}

}  // namespace

// The supplementary groups come from the group database. When the user has no passwd entry or the
// groups cannot be listed, the identity carries only uid and gid.
FileIdentity IdentityOf(uid_t uid, gid_t gid) {
  FileIdentity identity{.uid = uid, .gid = gid, .groups = {}};
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return identity;
  int count = 32;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  // When the array is too small, getgrouplist fails and sets count to the size needed: for 40
  // groups the first call with 32 leaves count at 40, and the second fits.
  while (::getgrouplist(pw.pw_name, gid, groups.data(), &count) < 0) {
    // A failure that asks for no more room would repeat for ever, so it ends the loop here.
    if (count <= static_cast<int>(groups.size())) return identity;
    groups.resize(static_cast<size_t>(count));
  }
  groups.resize(static_cast<size_t>(count));
  identity.groups = std::move(groups);
  return identity;
}

// Under sudo this is the invoking user with the groups of that account; otherwise the process's
// own effective ids with the groups it holds now.
FileIdentity InvokerIdentity() {
  if (auto invoker = SudoInvoker()) return IdentityOf(invoker->uid, invoker->gid);
  FileIdentity own{.uid = ::geteuid(), .gid = ::getegid(), .groups = {}};
  const int n = ::getgroups(0, nullptr);
  if (n > 0) {
    own.groups.resize(static_cast<size_t>(n));
    own.groups.resize(static_cast<size_t>(std::max(::getgroups(n, own.groups.data()), 0)));
  }
  return own;
}

// Runs body on the calling thread. An error means that body did not run; body's own failures have
// to leave through variables it captures.
Status WithIdentity(const FileIdentity& identity, const std::function<void()>& body) {
  // No switch is made here. Without root the only uid accepted is the process's own, and its
  // current gid and groups stay in force.
  if (::geteuid() != 0 || identity.uid == 0) {
    if (identity.uid != ::geteuid()) return Failf("cannot act as uid {}", identity.uid);
    body();
    return {};
  }
  // Built before the first change, so that its destructor undoes a half-made switch on the error
  // returns too.
  ThreadRights own;
  if (SetThreadGroups(identity.groups) != 0) {
    return Fail(Wrapf(ErrnoError(errno), "failed to take the groups of uid {}", identity.uid));
  }
  SetThreadFsgid(identity.gid);
  SetThreadFsuid(identity.uid);
  // The two calls above report no failure, so the ids are read back and body runs only if both
  // took hold.
  if (SetThreadFsgid(static_cast<gid_t>(-1)) != identity.gid || SetThreadFsuid(static_cast<uid_t>(-1)) != identity.uid) {
    return Failf("failed to take the file-system identity of uid {}", identity.uid);
  }
  body();
  return {};
}

// Gives folder and name: a/b splits into a and b, /x into / and x, and x into . and x. A trailing
// slash leaves the name empty, which CheckName refuses.
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// The descriptor pins the folder: later calls go through it, so renaming the folder or putting
// another at path does not redirect them.
Result<UserFolder> UserFolder::Open(const std::string& path, FileIdentity identity) {
  int fd = -1;
  int error = 0;
  // O_PATH: a folder the user may search but not list still works.
  Status as_user = WithIdentity(identity, [&] {
    fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    error = errno;
  });
  if (!as_user) return Fail(Wrapf(as_user.error(), "failed to open folder {}", path));
  if (fd < 0) return Fail(Wrapf(ErrnoError(error), "failed to open folder {}", path));
  return UserFolder(path, std::move(identity), UniqueFd(fd));
}

std::string UserFolder::PathOf(std::string_view name) const {
  if (path_ == ".") return std::string(name);
  return path_.ends_with('/') ? path_ + std::string(name) : path_ + "/" + std::string(name);
}

// Opens one entry as the folder's user and hands it on only if it is a regular file with a single
// link, owned by that user or root. The checks use the descriptor, so swapping the name afterwards
// cannot change what was checked.
Result<OpenedFile> UserFolder::OpenEntry(std::string_view name, int flags, mode_t mode) const {
  if (Status valid = CheckName(name); !valid) return Fail(valid.error());
  const std::string entry(name);
  // O_CREAT is left out of the first try, so that created tells whether this call made the file.
  const bool create = (flags & O_CREAT) != 0;
  // O_NONBLOCK: a FIFO planted there must not block the open.
  const int base = (flags & ~O_CREAT) | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  OpenedFile opened;
  int error = 0;
  Status as_user = WithIdentity(identity_, [&] {
    // Twice at most: another writer may create or remove it in between.
    for (int attempt = 0; attempt < 2 && !opened.fd; ++attempt) {
      opened.fd.Reset(::openat(fd_.get(), entry.c_str(), base));
      error = errno;
      if (opened.fd || error != ENOENT || !create) break;
      // O_EXCL fails with EEXIST when another writer made the file meanwhile; the next round then
      // tries to open that one.
      opened.fd.Reset(::openat(fd_.get(), entry.c_str(), base | O_CREAT | O_EXCL, mode));
      error = errno;
      opened.created = opened.fd.valid();
      if (!opened.fd && error != EEXIST) break;
    }
  });
  if (!as_user) return Fail(as_user.error());
  const std::string path = PathOf(name);
  if (!opened.fd) {
    if (error == ELOOP) return Failf("{} is a symbolic link", path);
    // A FIFO or socket with no one at the other end.
    if (error == ENXIO) return Failf("{} is not a regular file", path);
    return Fail(Wrapf(ErrnoError(error), "open {}", path));
  }
  if (::fstat(opened.fd.get(), &opened.info) != 0) return Fail(Wrapf(ErrnoError(errno), "stat {}", path));
  if (!S_ISREG(opened.info.st_mode)) return Failf("{} is not a regular file", path);
  if (opened.info.st_nlink != 1) return Failf("{} has other hard links", path);
  if (opened.info.st_uid != identity_.uid && opened.info.st_uid != 0) return Failf("{} belongs to another user", path);
  // O_NONBLOCK was needed only for the open; callers get a descriptor in blocking mode.
  const int status_flags = ::fcntl(opened.fd.get(), F_GETFL);
  if (status_flags < 0 || ::fcntl(opened.fd.get(), F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
    return Fail(Wrapf(ErrnoError(errno), "open {}", path));
  }
  return opened;
}

Result<OpenedFile> UserFolder::OpenAppend(std::string_view name, mode_t mode) const {
  return OpenEntry(name, O_WRONLY | O_APPEND | O_CREAT, mode);
}

Result<OpenedFile> UserFolder::OpenTruncate(std::string_view name, mode_t mode) const {
  // Truncated only once known to be a file of its own.
  auto opened = OpenEntry(name, O_WRONLY | O_CREAT, mode);
  if (opened && ::ftruncate(opened->fd.get(), 0) != 0) {
    return Fail(Wrapf(ErrnoError(errno), "truncate {}", PathOf(name)));
  }
  return opened;
}

Result<OpenedFile> UserFolder::OpenRead(std::string_view name) const { return OpenEntry(name, O_RDONLY, 0); }

Result<struct stat> UserFolder::Stat(std::string_view name) const {
  if (Status valid = CheckName(name); !valid) return Fail(valid.error());
  const std::string entry(name);
  struct stat info {};
  int result = -1;
  int error = 0;
  Status as_user = WithIdentity(identity_, [&] {
    // A symbolic link is described itself, not its target.
    result = ::fstatat(fd_.get(), entry.c_str(), &info, AT_SYMLINK_NOFOLLOW);
    error = errno;
  });
  if (!as_user) return Fail(as_user.error());
  if (result != 0) return Fail(Wrapf(ErrnoError(error), "stat {}", PathOf(name)));
  return info;
}

Status UserFolder::Rename(std::string_view from, std::string_view to) const {
  if (Status valid = CheckName(from); !valid) return valid;
  if (Status valid = CheckName(to); !valid) return valid;
  const std::string old_name(from);
  const std::string new_name(to);
  int result = -1;
  int error = 0;
  Status as_user = WithIdentity(identity_, [&] {
    result = ::renameat(fd_.get(), old_name.c_str(), fd_.get(), new_name.c_str());
    error = errno;
  });
  if (!as_user) return as_user;
  if (result != 0) return Fail(Wrapf(ErrnoError(error), "rename {}", PathOf(from)));
  return {};
}

Status UserFolder::Unlink(std::string_view name) const {
  if (Status valid = CheckName(name); !valid) return valid;
  const std::string entry(name);
  int result = -1;
  int error = 0;
  Status as_user = WithIdentity(identity_, [&] {
    // With flags 0 this removes files and links but not folders.
    result = ::unlinkat(fd_.get(), entry.c_str(), 0);
    error = errno;
  });
  if (!as_user) return as_user;
  if (result != 0) return Fail(Wrapf(ErrnoError(error), "remove {}", PathOf(name)));
  return {};
}

Result<std::vector<std::string>> UserFolder::List() const {
  int listing_fd = -1;
  int error = 0;
  Status as_user = WithIdentity(identity_, [&] {
    // fd_ is an O_PATH descriptor, which cannot be read, so the folder is opened again through it.
    // This needs the user's read right, which Open did not.
    listing_fd = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    error = errno;
  });
  if (!as_user) return Fail(as_user.error());
  if (listing_fd < 0) return Fail(Wrapf(ErrnoError(error), "list {}", path_));
  // From here closedir closes listing_fd along with the stream; only when fdopendir fails does the
  // descriptor have to be closed by hand.
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listing_fd), ::closedir);
  if (!listing) {
    error = errno;
    ::close(listing_fd);
    return Fail(Wrapf(ErrnoError(error), "list {}", path_));
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

}  // namespace korvel::fsutil
