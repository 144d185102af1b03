// The base of every scenario test: skipped with the reason where scenarios
// cannot run, otherwise each test gets a fresh World.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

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

  // How one run of korvel ended: by itself, only after SIGINT, or not at all.
  struct Ending {
    bool ended = false;
    bool needed_interrupt = false;
    int code = -1;
    std::string out;
    std::string err;
  };
  // Runs korvel without a terminal, its output in files. It gets Ctrl+C's
  // SIGINT as soon as interrupt_when holds (asked every 50 ms), or, without
  // one, when it still runs after 20 s; a run that outlives that as well is
  // killed. after_interrupt runs right after the SIGINT was sent.
  Ending RunToEnd(const std::vector<std::string>& args, const KorvelRun& run = {},
                  const std::function<bool()>& interrupt_when = nullptr,
                  const std::function<void()>& after_interrupt = nullptr);

  WorldOptions options_;
  std::unique_ptr<World> world_;
};

}  // namespace korvel::e2e
