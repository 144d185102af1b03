#include "tests/e2e/harness/scenario_test.h"

#include <gmock/gmock.h>

#include "tests/fixtures/tmux/tmux_session.h"

namespace korvel::e2e {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

void ScenarioTest::SetUp() {
  if (std::string why = SkipReason(); !why.empty()) GTEST_SKIP() << why;
  auto world = World::Create(options_);
  ASSERT_TRUE(world) << world.error().What();
  world_ = std::move(*world);
}

std::string ScenarioTest::UpOnScreen(const KorvelRun& run) {
  testing::TmuxSession screen(world_->KorvelShellLine({"up"}, run));
  auto key = world_->AnswerRegistration();
  EXPECT_TRUE(key) << key.error().What() << "\n" << screen.Screen();
  EXPECT_TRUE(screen.WaitFor("EXIT=", 30s)) << screen.Screen();
  const std::string shown = screen.Screen();
  EXPECT_THAT(shown, HasSubstr("Status: Connected")) << shown;
  EXPECT_THAT(shown, HasSubstr("EXIT=0")) << shown;
  return key.value_or("");
}

}  // namespace korvel::e2e
