// For tests of what a thread that the system refuses does: the test's body
// runs in a forked child that can put itself at the kernel's thread limit, so
// std::thread fails there as it does on a host out of threads.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iterator>

#include <gtest/gtest.h>

namespace korvel::task::testing {

// The threads of this process.
inline size_t ThreadCount() {
  std::error_code ec;
  auto tasks = std::filesystem::directory_iterator("/proc/self/task", ec);
  return ec ? 0 : static_cast<size_t>(std::distance(tasks, std::filesystem::directory_iterator()));
}

// Called in the child: from now on it may have at most `extra` threads more
// than it has, until UnlimitThreads. The limit binds a user other than root,
// so the child becomes one of its own (a uid no one else uses). Returns false
// when the limit could not be set.
inline bool LimitThreads(size_t extra) {
  const uid_t uid = 61000 + static_cast<uid_t>(::getpid() % 4000);
  rlimit rl{};
  if (::getrlimit(RLIMIT_NPROC, &rl) != 0) return false;
  rl.rlim_cur = ThreadCount() + extra;  // the hard limit stays, so the soft one can rise again
  return ::setrlimit(RLIMIT_NPROC, &rl) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0;
}

inline bool UnlimitThreads() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NPROC, &rl) != 0) return false;
  rl.rlim_cur = rl.rlim_max;
  return ::setrlimit(RLIMIT_NPROC, &rl) == 0;
}

// Runs body in a forked child and expects it to exit with 0: a std::terminate
// there shows as SIGABRT. body's result is the child's exit status; it leaves
// with _exit, so no sanitizer exit hook needs a thread the limit refuses.
inline void ExpectChildSucceeds(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(body());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace korvel::task::testing
