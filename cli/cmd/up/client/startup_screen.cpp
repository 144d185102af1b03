#include "cli/cmd/up/client/startup_screen.h"

#include "cli/internal/logger/logger.h"
#include "lib/text/quote.h"

namespace korvel::cli::cmd::up::client {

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

void StopRunningEngine(const tunnel::Client& client) {
  if (client.IsRunning()) (void)client.Exit();
}

Result<int> RunStartupScreen(const task::Context& ctx, const std::string& log_file, const ChildWatch& child,
                             const tui::LogPreviewOptions& options) {
  // A child that ended will never answer: its end ends the screen as an
  // interrupt would.
  const task::Context screen = ctx.WithCancel();
  task::CancelRegistration on_end = child.ended().AfterCancel([screen] { screen.Cancel(); });
  auto outcome = tui::NewLogPreview(screen,
                                    tui::LogPreviewConfig{
                                        .LogFile = log_file,
                                        .Header = "Starting up client...",
                                        .exit_condition = StartupExitCondition,
                                        .OnEarlyExit = StopRunningEngine,
                                        .OnError = [](const tunnel::Client& client,
                                                      const tunnel::StatusError&) { StopRunningEngine(client); },
                                        .status_formatter = StartupStatusText,
                                    },
                                    options);
  if (!outcome) {
    logger::Error("Error: {}", outcome.error().What());
    return Fail(outcome.error());
  }
  if (outcome->interrupted && !ctx.Done()) {
    const std::string reason = EndingReason(child.Said());
    Error ended = reason.empty() ? MakeError("client process ended") : Errorf("client process ended: {}", reason);
    logger::Error("Client process ended{}{}", reason.empty() ? "" : ": ", reason);
    return Fail(std::move(ended));
  }
  if (outcome->error) {
    logger::Error("Connection error: {}", outcome->error->Message);
    return Failf("connection failed: {}", outcome->error->Message);
  }
  if (outcome->completed) {
    logger::Success("Client interface created successfully");
    return 0;
  }
  logger::Info("Client process killed");
  return kInterruptedStatus;
}

}  // namespace korvel::cli::cmd::up::client
