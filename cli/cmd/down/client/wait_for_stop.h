// Waiting for a stopping engine. WaitForStop stands in for the shut-down
// screen of the terminal UI, which is not built yet: it keeps the screen's
// exit rule and draws nothing.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "cli/internal/tunnel/client.h"
#include "lib/errors/errors.h"
#include "lib/task/context.h"

namespace korvel::cli::cmd::down::client {

// What down gives the shut-down screen.
struct ShutdownScreenConfig {
  std::string log_file;  // whose newest lines the screen shows
  std::string header;
  // Done when the engine no longer runs.
  std::function<bool(const tunnel::Client& engine)> exit_condition;
  // The status line for a running or stopped engine.
  std::function<std::string(bool running)> status_formatter;
};

struct WaitTimes {
  std::chrono::milliseconds poll{500};
  // The exit condition must hold on reads at least this far apart.
  std::chrono::milliseconds hold{1000};
};

// Checks the exit condition every poll; true once it held on two checks at
// least hold apart (a check on which it fails starts over), false when ctx
// ends first (Ctrl+C).
Result<bool> WaitForStop(const ShutdownScreenConfig& config, const tunnel::Client& engine, const task::Context& ctx,
                         const WaitTimes& times = {});

}  // namespace korvel::cli::cmd::down::client
