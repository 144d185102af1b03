#include "lib/task/signals.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace korvel::task {
namespace {

using namespace std::chrono_literals;

// Signals go to the whole process, so each case runs in a forked child.
int RunInChild(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(SignalContextTest, FirstSignalCancelsLaterOnesAreAbsorbed) {
  int rc = RunInChild([] {
    SignalContext signals;
    kill(getpid(), SIGTERM);
    if (!signals.context().WaitFor(5s)) return 1;
    if (signals.Received() != SIGTERM) return 2;
    kill(getpid(), SIGINT);  // absorbed: the process lives on
    usleep(50000);
    return signals.Received() == SIGTERM ? 0 : 3;
  });
  EXPECT_EQ(rc, 0);
}

// A later signal still waiting to be read when the context ends is absorbed
// as well, not delivered once the mask is restored.
TEST(SignalContextTest, ALaterSignalPendingAtTheEndIsAbsorbed) {
  int rc = RunInChild([] {
    {
      SignalContext signals;
      kill(getpid(), SIGTERM);
      if (!signals.context().WaitFor(5s)) return 1;
      kill(getpid(), SIGINT);
    }
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(SignalContextTest, ChildProcessGetsDefaultSignals) {
  int rc = RunInChild([] {
    SignalContext signals;
    pid_t child = fork();
    if (child == 0) {
      ResetSignalsForChild();
      pause();
      _exit(0);
    }
    usleep(20000);
    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace korvel::task
