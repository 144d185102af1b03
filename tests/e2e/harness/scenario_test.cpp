/*
 * Gives each scenario test its World and runs korvel in it in two ways: on a tmux terminal whose
 * screen is checked, or without a terminal as a child process whose output goes to files. Both
 * work on the world_ that SetUp creates, so they must not be called after a skipped or failed
 * SetUp.
 */
#include "tests/e2e/harness/scenario_test.h"

#include <fcntl.h>
#include <signal.h>

#include <gmock/gmock.h>

#include "lib/fsutil/unique_fd.h"
#include "tests/fixtures/tmux/tmux_session.h"

namespace korvel::e2e {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

void ScenarioTest::SetUp() {
  if (std::string why = SkipReason(); !why.empty()) GTEST_SKIP() << why;
  // options_ is read here once, so a subclass has to change it before it calls this SetUp.
  auto world = World::Create(options_);
  ASSERT_TRUE(world) << world.error().What();
  world_ = std::move(*world);
}

std::string ScenarioTest::UpOnScreen(const KorvelRun& run) {
  // The command has to be running before the registration is answered. The checks are EXPECTs, so
  // a failure is recorded and the function still returns, with an empty key if the registration
  // failed.
  testing::TmuxSession screen(world_->KorvelShellLine({"up"}, run));
  auto key = world_->AnswerRegistration();
  EXPECT_TRUE(key) << key.error().What() << "\n" << screen.Screen();
  EXPECT_TRUE(screen.WaitFor("EXIT=", 30s)) << screen.Screen();
  const std::string shown = screen.Screen();
  EXPECT_THAT(shown, HasSubstr("Status: Connected")) << shown;
  EXPECT_THAT(shown, HasSubstr("EXIT=0")) << shown;
  return key.value_or("");
}

ScenarioTest::Ending ScenarioTest::RunToEnd(const std::vector<std::string>& args, const KorvelRun& run,
                                            const std::function<bool()>& interrupt_when,
                                            const std::function<void()>& after_interrupt) {
  Ending ending;
  const std::string out_path = world_->scratch() + "/out";
  const std::string err_path = world_->scratch() + "/err";
  // Files, unlike pipes, cannot fill up and block the child, and they keep what was printed before
  // a kill. The paths are fixed, so each run overwrites the output of the one before.
  fsutil::UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  fsutil::UniqueFd err(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  fsutil::UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  auto child = proc::Spawn(world_->KorvelCommand(args, run), {.in = null.get(), .out = out.get(), .err = err.get()});
  if (!child) {
    ADD_FAILURE() << child.error().What();
    return ending;
  }
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The result has two layers: a false outer value means that waiting failed, an empty inner one
  // that the child still runs. Only the second leads to the SIGINT below.
  auto ended = child->Wait(std::chrono::milliseconds(0));
  while (ended && !*ended && std::chrono::steady_clock::now() < deadline && !(interrupt_when && interrupt_when())) {
    ended = child->Wait(50ms);
  }
  // The 20 s limit also holds with interrupt_when: if the condition never comes true, the SIGINT
  // is sent at the deadline anyway.
  if (ended && !*ended) {
    ending.needed_interrupt = true;
    (void)child->Signal(SIGINT);
    if (after_interrupt) after_interrupt();
    ended = child->Wait(30s);
  }
  // If the child did not end within the 30 s after the SIGINT, or waiting failed, ended stays
  // false and code stays -1.
  if (ended && *ended) {
    ending.ended = true;
    ending.code = (*ended)->code;
  } else {
    (void)child->Signal(SIGKILL);
    (void)child->Wait(std::chrono::milliseconds(-1));
  }
  ending.out = ReadFile(out_path);
  ending.err = ReadFile(err_path);
  return ending;
}

}  // namespace korvel::e2e
