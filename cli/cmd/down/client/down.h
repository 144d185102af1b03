// The down operation: stops a running engine that this program started.
#pragma once

#include <functional>
#include <string>

#include "cli/cmd/down/client/shutdown_screen.h"
#include "cli/internal/tunnel/client.h"
#include "lib/cmdline/command.h"

namespace korvel::cli::cmd::down::client {

Status ClientDownMain(cmdline::Command& cmd);

// Shows the engine stopping until the screen's exit condition holds (true)
// or the user leaves it with Ctrl+C (false); an error is a failure of the
// screen itself.
using ShutdownScreen = std::function<Result<bool>(const tui::LogPreviewConfig& config, const tunnel::Client& engine,
                                                  const task::Context& ctx)>;

// What the command talks to and shows, replaceable for tests.
struct DownOptions {
  tunnel::Client engine = tunnel::NewClient();
  ShutdownScreen screen = [](const tui::LogPreviewConfig& config, const tunnel::Client& engine,
                             const task::Context& ctx) { return ShowShutdownScreen(config, engine, ctx); };
};

Status ClientDownWith(cmdline::Command& cmd, const DownOptions& options);

}  // namespace korvel::cli::cmd::down::client
