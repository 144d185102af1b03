// What the engine's namespace tests share: moving a test thread into the
// namespaces of a holder process.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "lib/errors/errors.h"
#include "lib/fsutil/unique_fd.h"

namespace korvel::engine::client {

// The calling thread joins the network and mount namespaces of pid.
inline Status EnterNamespacesOf(pid_t pid) {
  // A thread may join a mount namespace once it no longer shares its file
  // system context with the other threads.
  if (::unshare(CLONE_FS) != 0) return Fail(Wrap(ErrnoError(errno), "unshare CLONE_FS"));
  for (const char* kind : {"net", "mnt"}) {
    fsutil::UniqueFd fd(::open(fmt::format("/proc/{}/ns/{}", pid, kind).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return Fail(Wrapf(ErrnoError(errno), "open ns {}", kind));
    if (::setns(fd.get(), 0) != 0) return Fail(Wrapf(ErrnoError(errno), "setns {}", kind));
  }
  return {};
}

}  // namespace korvel::engine::client
