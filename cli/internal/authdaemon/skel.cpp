/*
 * Copies a skeleton tree into a home folder by walking both sides in step through open folder
 * descriptors. CopySkelInto opens the two roots, then CopyFolder lists a source folder and hands
 * each entry to CopySubfolder, which recurses, or to CopyFile. Entries are reached by a single
 * name relative to a descriptor, so swapping a parent folder for a link midway does not redirect
 * the walk. A failed entry becomes a warning in the shared Problems and the walk goes on with the
 * next one.
 */
#include "cli/internal/authdaemon/skel.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "lib/fsutil/atomic_file.h"
#include "lib/fsutil/unique_fd.h"

namespace korvel::cli::authdaemon {

namespace {

// O_NOFOLLOW covers just the last component of a path, which is why the walk opens one name at a
// time below a folder it already holds.
constexpr int kNoFollowDir = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Names of a folder's entries in byte order, without "." and "..".
Result<std::vector<std::string>> ListFolder(int dir_fd) {
  // closedir closes the descriptor it was given, so the listing works on a duplicate and the
  // caller's stays open. The duplicate shares its read position with the original, hence the
  // rewind below.
  int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return Fail(ErrnoError(errno));
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    // Saved at once, because close may change errno.
    int err = errno;
    ::close(copy);
    return Fail(ErrnoError(err));
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it is
  // cleared before the loop and read before closedir.
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) return Fail(ErrnoError(err));
  std::sort(names.begin(), names.end());
  return names;
}

// The whole content of a regular file, following links (the source side is root's).
Result<std::string> ReadSource(int dir_fd, const std::string& name) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the type check below then
  // refuses it. Checking the descriptor and not the name means the file checked is the file read.
  fsutil::UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Fail(ErrnoError(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError(errno));
  if (S_ISDIR(st.st_mode)) return Fail(ErrnoError(EISDIR));
  if (!S_ISREG(st.st_mode)) return Failf("not a regular file");
  std::string data;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError(errno));
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

// Takes a descriptor and not a path, so ownership changes on the very object that was opened,
// whatever its name points to by now.
Status Chown(int fd, uid_t uid, gid_t gid) {
  int rc;
  do {
    rc = ::fchown(fd, uid, gid);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fail(ErrnoError(errno));
  return {};
}

struct Copier {
  uid_t uid;
  gid_t gid;
  Problems& problems;

  void CopyFolder(int source_fd, const std::string& source, int dest_fd, const std::string& dest) {
    auto names = ListFolder(source_fd);
    if (!names) {
      problems.Warn("auth-daemon: read {}: {}", source, names.error());
      return;
    }
    for (const auto& name : *names) {
      std::string source_path = source + "/" + name;
      std::string dest_path = dest + "/" + name;
      struct stat st {};
      // The link itself is examined, so a source link goes to CopyFile even when it leads to a
      // folder. ReadSource then follows it and fails with EISDIR, which ends as a warning and not
      // as a recursion that could loop.
      if (::fstatat(source_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        problems.Warn("auth-daemon: read {}: {}", source_path, ErrnoError(errno));
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        CopySubfolder(source_fd, name, source_path, dest_fd, dest_path);
      } else {
        CopyFile(source_fd, name, source_path, dest_fd, dest_path);
      }
    }
  }

  void CopySubfolder(int source_fd, const std::string& name, const std::string& source_path, int dest_fd,
                     const std::string& dest_path) {
    fsutil::UniqueFd source_sub(::openat(source_fd, name.c_str(), kNoFollowDir));
    if (!source_sub) {
      problems.Warn("auth-daemon: read {}: {}", source_path, ErrnoError(errno));
      return;
    }
    // Remembers whether this call made the folder, since only then may its mode and owner be set.
    // EEXIST is fine: the contents are merged into what is there.
    bool made = ::mkdirat(dest_fd, name.c_str(), 0755) == 0;
    if (!made && errno != EEXIST) {
      problems.Warn("auth-daemon: mkdir {}: {}", dest_path, ErrnoError(errno));
      return;
    }
    // An existing entry counts as a folder only when it is one itself, not a
    // link to one.
    fsutil::UniqueFd dest_sub(::openat(dest_fd, name.c_str(), kNoFollowDir));
    if (!dest_sub) {
      // A link in the way can show up as ELOOP; it is reported as "not a directory", like a plain
      // file of that name.
      problems.Warn("auth-daemon: mkdir {}: {}", dest_path, ErrnoError(errno == ELOOP ? ENOTDIR : errno));
      return;
    }
    // mkdirat applies the umask, so 0755 under a umask of 077 would come out as 0700 without the
    // fchmod.
    if (made) {
      ::fchmod(dest_sub.get(), 0755);  // whatever the umask
      if (auto owned = Chown(dest_sub.get(), uid, gid); !owned) {
        problems.Warn("auth-daemon: chown {}: {}", dest_path, owned.error());
      }
    }
    CopyFolder(source_sub.get(), source_path, dest_sub.get(), dest_path);
  }

  void CopyFile(int source_fd, const std::string& name, const std::string& source_path, int dest_fd,
                const std::string& dest_path) {
    struct stat existing {};
    // Looks at the entry itself, so even a dangling link counts as existing and is left alone.
    if (::fstatat(dest_fd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) return;  // never overwritten
    auto data = ReadSource(source_fd, name);
    if (!data) {
      problems.Warn("auth-daemon: read {}: {}", source_path, data.error());
      return;
    }
    // O_EXCL makes the check and the creation one step: a file or link planted since the fstatat
    // above makes this fail with EEXIST and is not written through.
    fsutil::UniqueFd fd(::openat(dest_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
      if (errno == EEXIST) return;  // appeared meanwhile: still never overwritten
      problems.Warn("auth-daemon: write {}: {}", dest_path, ErrnoError(errno));
      return;
    }
    Status written = fsutil::WriteAll(fd.get(), *data);
    if (written && ::fchmod(fd.get(), 0644) != 0) written = Fail(ErrnoError(errno));
    if (!written) {
      problems.Warn("auth-daemon: write {}: {}", dest_path, written.error());
      return;
    }
    if (auto owned = Chown(fd.get(), uid, gid); !owned) {
      problems.Warn("auth-daemon: chown {}: {}", dest_path, owned.error());
    }
    // Closed by hand because some file systems report a failed write only at close, which a
    // destructor could not pass on.
    if (fd.Close() != 0) problems.Warn("auth-daemon: write {}: {}", dest_path, ErrnoError(errno));
  }
};

}  // namespace

// The source root may be a link, the destination root may not. With no source folder the
// destination is not even opened.
void CopySkelInto(const std::string& source, const std::string& destination, uid_t uid, gid_t gid, Problems& problems) {
  fsutil::UniqueFd source_fd(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!source_fd) {
    if (errno != ENOENT) problems.Warn("auth-daemon: read {}: {}", source, ErrnoError(errno));
    return;
  }
  fsutil::UniqueFd dest_fd(::open(destination.c_str(), kNoFollowDir));
  if (!dest_fd) {
    problems.Warn("auth-daemon: mkdir {}: {}", destination, ErrnoError(errno == ELOOP ? ENOTDIR : errno));
    return;
  }
  Copier{uid, gid, problems}.CopyFolder(source_fd.get(), source, dest_fd.get(), destination);
}

Status MakeHomeFolder(const std::string& home, uid_t uid, gid_t gid) {
  if (auto made = fsutil::MakeDirs(home, 0755); !made) return made;
  // Opened only after MakeDirs, so that the folder exists; a link as the last component fails here
  // before any change of owner.
  fsutil::UniqueFd fd(::open(home.c_str(), kNoFollowDir));
  if (!fd) return Fail(ErrnoError(errno == ELOOP ? ENOTDIR : errno));
  (void)Chown(fd.get(), uid, gid);  // as useradd would have; a failure here is no reason to stop
  return {};
}

}  // namespace korvel::cli::authdaemon
