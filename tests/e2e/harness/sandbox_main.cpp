// The entry point of every scenario binary. Run as root, it starts itself
// again inside new PID, mount and network namespaces, so that whatever the
// scenario leaves running (the detached engine, its DNS watchdog, sudo, tmux)
// ends with it, and nothing it mounts or configures reaches the host. The
// first process there stays as init: it reaps the orphans (a detached engine
// becomes one) so that no zombie passes for a live process, and ends with the
// test runner's status. Listing the tests and runs without root stay outside;
// the scenarios then skip with the reason.
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/harness/sandbox.h"

namespace {

constexpr const char* kInsideVariable = "KORVEL_E2E_SANDBOX";

bool Listing(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--gtest_list_tests")) return true;
  }
  return false;
}

// Re-executes this binary under unshare; returns only when that failed.
void EnterNamespaces(int argc, char** argv) {
  std::vector<std::string> words = {"/usr/bin/unshare", "--pid",         "--fork",      "--kill-child",
                                    "--mount",          "--propagation", "private",     "--net",
                                    "--mount-proc",     "--"};
  std::error_code error;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (self.empty()) return;
  words.push_back(self);
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  std::vector<char*> args;
  for (auto& word : words) args.push_back(word.data());
  args.push_back(nullptr);
  ::setenv(kInsideVariable, "1", 1);
  ::execv(args[0], args.data());
  ::unsetenv(kInsideVariable);
}

// PID 1 of the namespace: forks the test runner and reaps until it ended.
int RunAsInit(int argc, char** argv) {
  const pid_t runner = ::fork();
  if (runner < 0) return 1;
  if (runner == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::testing::InitGoogleTest(&argc, argv);
    korvel::e2e::MarkInsideNamespaces();
    return RUN_ALL_TESTS();
  }
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(-1, &status, 0);
    if (ended == runner) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (ended < 0 && errno != EINTR) return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* inside = std::getenv(kInsideVariable);
  if (inside != nullptr && std::string_view(inside) == "1" && ::getpid() == 1) return RunAsInit(argc, argv);
  if (::geteuid() == 0 && !Listing(argc, argv) && korvel::e2e::NamespaceToolsPresent()) EnterNamespaces(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
