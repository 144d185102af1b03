// The start-up screen of the detached mode: what up asks of the screen and
// what it makes of the screen's end.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "cli/cmd/up/client/child_watch.h"
#include "cli/internal/tui/log_preview.h"
#include "cli/internal/tui/log_tail.h"
#include "lib/errors/errors.h"
#include "lib/task/context.h"

namespace korvel::cli::cmd::up::client {

// Done and ok once the engine reports itself connected and registered.
std::pair<bool, bool> StartupExitCondition(const tunnel::Client& client, const tunnel::StatusResponse* status);
// "Error: <message>", "Connected", "Registered" or "Starting".
std::string StartupStatusText(bool running, const tunnel::StatusResponse* status);
// Ctrl+C, and an engine error before registration: stop a running engine.
// Whether it was asked to exit.
bool StopRunningEngine(const tunnel::Client& client);

// The process's status after a Ctrl+C (the key, SIGINT or SIGTERM) left the
// screen before a tunnel was up, as after any command an interrupt ended.
inline constexpr int kInterruptedStatus = 130;

// How long an interrupted start waits for the child it stops: for its end,
// and through sudo first for its engine to answer and be asked to exit.
inline constexpr std::chrono::seconds kChildStopWait{10};

struct StartupTarget {
  std::string log_file;
  tui::LogPosition log_start;  // where the log file ended before the child started
  std::string http_addr;       // the engine's --http-addr; empty: its socket
};

// The engine of this command's child, the one it may stop: on the socket,
// only the engine running in the child; with --http-addr, the engine at that
// address. The screen itself shows whatever engine answers there.
tunnel::Client ChildEngine(const ChildWatch& child, const std::string& http_addr);

// Ends the child after an interrupt, whenever it came: a child of this
// process by SIGTERM, else (through sudo, where no signal reaches it) by
// asking its engine to exit once it answers, unless `asked` already.
// Whether the child ended within `wait`.
bool StopChild(const ChildWatch& child, const tunnel::Client& engine, bool asked,
               std::chrono::milliseconds wait = kChildStopWait);

// The first "Error: " line the child wrote to the client log file since
// `since`, without that; empty for none. Where sudo keeps the child's
// standard error from us (its output logging), the log still has it.
std::string LoggedReason(const std::string& log_file, const tui::LogPosition& since);
// Why the child ended, in its own words: EndingReason of what it said, else
// LoggedReason.
std::string ChildReason(const ChildWatch& child, const StartupTarget& target);

// Runs the screen on the client log file and the child's engine until it
// ends or the child does, and reports the end: success (status 0), the
// engine's error, returned as "connection failed: <message>" (for a refused
// login the child's own reason once it ended, as below), the child's
// end, returned as "client process ended: <reason>" with the reason the child
// gave (EndingReason, else LoggedReason), or an interrupt (Ctrl+C), which
// stops the child (StopChild) and gives kInterruptedStatus: "Client process
// killed" once the child ended, else a warning that the tunnel may still come
// up.
Result<int> RunStartupScreen(const task::Context& ctx, const StartupTarget& target, const ChildWatch& child,
                             tui::LogPreviewOptions options = {});

}  // namespace korvel::cli::cmd::up::client
