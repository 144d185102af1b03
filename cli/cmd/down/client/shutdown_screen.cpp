/*
 * Builds the configuration of the shut-down screen and runs the general log preview with it. The
 * two lambdas carry what is special to down: when the screen is done and which word it shows. The
 * preview's outcome is then reduced to one bool.
 */
#include "cli/cmd/down/client/shutdown_screen.h"

namespace korvel::cli::cmd::down::client {

tui::LogPreviewConfig ShutdownScreenConfig(const std::string& log_file) {
  return tui::LogPreviewConfig{
      .LogFile = log_file,
      .Header = "Shutting down client...",
      .exit_condition = [](const tunnel::Client& engine,
                           const tunnel::StatusResponse*) -> std::pair<bool, bool> {
        // One read fills both members, so they cannot disagree when the engine stops between two
        // checks.
        const bool stopped = !engine.IsRunning();
        return {stopped, stopped};
      },
      .status_formatter = [](bool running, const tunnel::StatusResponse*) -> std::string {
        return running ? "Stopping..." : "Stopped";
      },
  };
}

Result<bool> ShowShutdownScreen(const tui::LogPreviewConfig& config, const tunnel::Client& engine,
                                const task::Context& ctx, const tui::LogPreviewTimings& timings) {
  auto outcome = tui::NewLogPreview(ctx, config, {.socket_path = engine.socket_path(), .timings = timings});
  if (!outcome) return Fail(outcome.error());
  return outcome->completed;
}

}  // namespace korvel::cli::cmd::down::client
