#include "cli/cmd/up/client/startup_screen.h"

#include <signal.h>

#include "cli/internal/logger/logger.h"
#include "lib/text/quote.h"

namespace korvel::cli::cmd::up::client {

namespace {

// Enough of the log for the child's first error, past what the engine's
// start writes around it.
constexpr size_t kLoggedLines = 2000;
// How long an engine error waits for the child's own end and words.
constexpr std::chrono::seconds kChildReasonWait{5};

}  // namespace

std::pair<bool, bool> StartupExitCondition(const tunnel::Client&, const tunnel::StatusResponse* status) {
  if (status != nullptr && status->Connected && status->Registered) return {true, true};
  return {false, false};
}

std::string StartupStatusText(bool running, const tunnel::StatusResponse* status) {
  if (running && status != nullptr) {
    if (status->Error) return "Error: " + text::EscapeControls(status->Error->Message);
    if (status->Connected && status->Registered) return "Connected";
    if (status->Registered) return "Registered";
  }
  return "Starting";
}

bool StopRunningEngine(const tunnel::Client& client) { return client.IsRunning() && client.Exit().has_value(); }

tunnel::Client ChildEngine(const ChildWatch& child, const std::string& http_addr) {
  if (!http_addr.empty()) return tunnel::Client::AtAddress(http_addr);
  tunnel::Client engine;
  engine.OnlyEngineOf(child.pid());
  return engine;
}

bool StopChild(const ChildWatch& child, const tunnel::Client& engine, bool asked, std::chrono::milliseconds wait) {
  const auto deadline = task::Clock::now() + wait;
  bool signalled = false;
  while (!child.ended().Done()) {
    // Our own child gets the signal even when its engine was asked: one
    // that has not reached its engine yet ends too (later signals are
    // absorbed).
    if (!signalled && child.CanSignal()) {
      signalled = child.Signal(SIGTERM).has_value();
    } else if (!asked && !child.CanSignal()) {
      asked = StopRunningEngine(engine);
    }
    if (task::Clock::now() >= deadline) break;
    (void)child.ended().WaitUntil(std::min(deadline, task::Clock::now() + std::chrono::milliseconds(100)));
  }
  return child.ended().Done();
}

std::string LoggedReason(const std::string& log_file, const tui::LogPosition& since) {
  for (const std::string& line : tui::GetLastLogLines(log_file, kLoggedLines, since).lines) {
    if (line.starts_with("Error: ")) return EndingReason(line);
  }
  return "";
}

std::string ChildReason(const ChildWatch& child, const StartupTarget& target) {
  std::string reason = EndingReason(child.Said());
  if (reason.empty()) reason = LoggedReason(target.log_file, target.log_start);
  return reason;
}

Result<int> RunStartupScreen(const task::Context& ctx, const StartupTarget& target, const ChildWatch& child,
                             tui::LogPreviewOptions options) {
  // A child that ended will never answer: its end ends the screen as an
  // interrupt would.
  const task::Context screen = ctx.WithCancel();
  task::CancelRegistration on_end = child.ended().AfterCancel([screen] { screen.Cancel(); });
  if (!options.client && !target.http_addr.empty()) options.client = tunnel::Client::AtAddress(target.http_addr);
  // Only this command's child is stopped: another command's engine may
  // answer on the socket, and once the child ended, whatever answers is one.
  const tunnel::Client engine = ChildEngine(child, target.http_addr);
  bool asked = false;
  auto stop = [&child, &asked, &engine](const tunnel::Client&) {
    if (!child.ended().Done() && !asked) asked = StopRunningEngine(engine);
  };
  auto outcome = tui::NewLogPreview(screen,
                                    tui::LogPreviewConfig{
                                        .LogFile = target.log_file,
                                        .Header = "Starting up client...",
                                        .exit_condition = StartupExitCondition,
                                        .OnEarlyExit = stop,
                                        .OnError = [&stop](const tunnel::Client& client,
                                                           const tunnel::StatusError&) { stop(client); },
                                        .status_formatter = StartupStatusText,
                                    },
                                    options);
  if (!outcome) {
    logger::Error("Error: {}", outcome.error().What());
    return Fail(outcome.error());
  }
  if (outcome->interrupted && !ctx.Done()) {
    const std::string reason = ChildReason(child, target);
    Error ended = reason.empty() ? MakeError("client process ended") : Errorf("client process ended: {}", reason);
    logger::Error("Client process ended{}{}", reason.empty() ? "" : ": ", reason);
    return Fail(std::move(ended));
  }
  if (outcome->error) {
    // The screen may read a refused login before the child, asked to stop,
    // ends with its own account of it: the server's reason and the way back
    // (log in again) are in the child's words.
    if (outcome->error->Code == tunnel::kAuthExpiredCode && child.ended().WaitFor(kChildReasonWait)) {
      if (const std::string reason = ChildReason(child, target); !reason.empty()) {
        logger::Error("Client process ended: {}", reason);
        return Failf("client process ended: {}", reason);
      }
    }
    logger::Error("Connection error: {}", outcome->error->Message);
    return Failf("connection failed: {}", outcome->error->Message);
  }
  if (outcome->completed) {
    logger::Success("Client interface created successfully");
    return 0;
  }
  if (StopChild(child, engine, asked)) {
    logger::Info("Client process killed");
  } else {
    logger::Warning("Client process could not be stopped: the tunnel may still come up; `sudo korvel down` ends it");
  }
  return kInterruptedStatus;
}

}  // namespace korvel::cli::cmd::up::client
