/*
 * Re-executes the running binary under unshare as root, so that its body runs in namespaces of its
 * own. The first pass sets an environment variable and becomes unshare; the second pass finds that
 * variable, sees that it is PID 1, and turns into an init that forks the body and waits for it.
 * When the exec fails or is not tried, body runs in the calling process and MarkInsideNamespaces
 * is never called, which SkipReason later reports.
 */
#include "tests/e2e/harness/namespaces.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/harness/sandbox.h"

namespace korvel::e2e {
namespace {

constexpr const char* kInsideVariable = "KORVEL_E2E_SANDBOX";

// Re-executes this program under unshare; returns only when that failed.
void EnterNamespaces(int argc, char** argv) {
  std::error_code error;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (self.empty()) return;
  std::vector<std::string> words = {"/usr/bin/unshare", "--pid",   "--fork", "--kill-child", "--mount",
                                    "--propagation",    "private", "--net",  "--mount-proc", "--",
                                    self};
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  // These pointers reach into the strings of words, so words must be complete by now: growing it
  // could move them.
  std::vector<char*> args;
  for (auto& word : words) args.push_back(word.data());
  args.push_back(nullptr);
  ::setenv(kInsideVariable, "1", 1);
  ::execv(args[0], args.data());
  ::unsetenv(kInsideVariable);
}

// PID 1 of the namespace: forks body and reaps until it ended.
int RunAsInit(int argc, char** argv, const std::function<int(int, char**)>& body) {
  const pid_t runner = ::fork();
  if (runner < 0) return 1;
  if (runner == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The mark is a plain variable in memory that does not survive an exec, so it is set here, in
    // the process that runs body.
    MarkInsideNamespaces();
    const int status = body(argc, argv);
    std::fflush(nullptr);
    ::_exit(status);
  }
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(-1, &status, 0);
    // A body killed by a signal gives the shell's status: SIGKILL is 9, so 128 + 9 = 137.
    if (ended == runner) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (ended < 0 && errno != EINTR) return 1;
  }
}

}  // namespace

int RunInNamespaces(int argc, char** argv, const std::function<int(int, char**)>& body, bool stay_outside) {
  const char* inside = std::getenv(kInsideVariable);
  // The variable is inherited by every descendant, so on its own it would turn a nested program
  // into an init too; PID 1 rules that out.
  if (inside != nullptr && std::string_view(inside) == "1" && ::getpid() == 1) return RunAsInit(argc, argv, body);
  if (::geteuid() == 0 && !stay_outside && NamespaceToolsPresent()) EnterNamespaces(argc, argv);
  return body(argc, argv);
}

}  // namespace korvel::e2e
