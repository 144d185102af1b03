// The start-up screen of the detached mode: what up asks of the screen and
// what it makes of the screen's end.
#pragma once

#include <string>
#include <utility>

#include "cli/cmd/up/client/child_watch.h"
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

// The process's status after a Ctrl+C (the key, SIGINT or SIGTERM) left the
// screen before a tunnel was up, as after any command an interrupt ended.
inline constexpr int kInterruptedStatus = 130;

// Runs the screen on the client log file until it ends or the child does,
// and reports the end: success (status 0), "Client process killed" (Ctrl+C,
// kInterruptedStatus), the engine's error, returned as "connection failed:
// <message>", or the child's end, returned as "client process ended:
// <reason>" with the reason the child gave (EndingReason).
Result<int> RunStartupScreen(const task::Context& ctx, const std::string& log_file, const ChildWatch& child,
                             const tui::LogPreviewOptions& options = {});

}  // namespace korvel::cli::cmd::up::client
