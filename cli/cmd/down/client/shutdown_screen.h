// The shut-down screen of down: the stopping engine's newest log lines and
// its state until it stays stopped, or until Ctrl+C.
#pragma once

#include <string>

#include "cli/internal/tui/log_preview.h"
#include "cli/internal/tunnel/client.h"
#include "lib/errors/errors.h"
#include "lib/task/context.h"

namespace korvel::cli::cmd::down::client {

// The screen's configuration for a log file: the header "Shutting down
// client...", done once the engine no longer runs, "Stopping..."/"Stopped".
tui::LogPreviewConfig ShutdownScreenConfig(const std::string& log_file);

// True when the screen completed, false when it was left with Ctrl+C; an
// error is a failure of the screen itself.
Result<bool> ShowShutdownScreen(const tui::LogPreviewConfig& config, const tunnel::Client& engine,
                                const task::Context& ctx, const tui::LogPreviewTimings& timings = {});

}  // namespace korvel::cli::cmd::down::client
