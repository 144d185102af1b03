// The start-up screen of the detached mode: what up asks of the screen and
// what it makes of the screen's end.
#pragma once

#include <string>
#include <utility>

#include "cli/internal/tui/log_preview.h"
#include "lib/errors/errors.h"
#include "lib/task/context.h"

namespace korvel::cli::cmd::up::client {

// Done and ok once the engine reports itself connected and registered.
std::pair<bool, bool> StartupExitCondition(const tunnel::Client& client, const tunnel::StatusResponse* status);
// "Error: <message>", "Connected", "Registered" or "Starting".
std::string StartupStatusText(bool running, const tunnel::StatusResponse* status);
// Ctrl+C, and an engine error before registration: stop a running engine.
void StopRunningEngine(const tunnel::Client& client);

// Runs the screen on the client log file and reports its end: success,
// "Client process killed" (Ctrl+C) or the engine's error, returned as
// "connection failed: <message>".
Status RunStartupScreen(const task::Context& ctx, const std::string& log_file,
                        const tui::LogPreviewOptions& options = {});

}  // namespace korvel::cli::cmd::up::client
