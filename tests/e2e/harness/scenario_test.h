// The base of every scenario test: skipped with the reason where scenarios
// cannot run, otherwise each test gets a fresh World.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/harness/world.h"

namespace korvel::e2e {

class ScenarioTest : public ::testing::Test {
 protected:
  // A subclass's SetUp calls this first and returns when it skipped or failed.
  void SetUp() override;

  // `korvel up` and its start-up screen on a terminal (tmux) while the server
  // answers the registration; expects the screen to reach "Connected" and the
  // command to end with status 0. The engine's public key.
  std::string UpOnScreen(const KorvelRun& run = {});

  WorldOptions options_;
  std::unique_ptr<World> world_;
};

}  // namespace korvel::e2e
