/*
 * Stops a running engine in a fixed order: a health check, a status read that tells whose engine
 * it is, the exit request, then the screen that waits for it to go. A failed step returns at once,
 * so the exit request goes out only after the agent has matched. The engine client and the screen
 * both come from DownOptions.
 */
#include "cli/cmd/down/client/down.h"

#include "cli/internal/config/context.h"
#include "cli/internal/logger/logger.h"

namespace korvel::cli::cmd::down::client {

Status ClientDownMain(cmdline::Command& cmd) { return ClientDownWith(cmd, {}); }

Status ClientDownWith(cmdline::Command& cmd, const DownOptions& options) {
  const task::Context& ctx = cmd.Context().Task();
  const tunnel::Client& engine = options.engine;
  if (!engine.IsRunning(&ctx)) {
    // Info writes this line to standard output; the returned error carries the same text, which
    // the program prints once more on standard error.
    Error none("no client is currently running");
    logger::Info("Error: {}", none.What());
    return Fail(none);
  }
  auto status = engine.GetStatus(&ctx);
  if (!status) {
    logger::Error("Failed to get client status: {}", status.error().What());
    return Fail(status.error());
  }
  // Another program's engine is not ours to stop, and a tunnel still up is
  // not a success of `down`.
  if (status->Agent != tunnel::kEngineAgent) {
    logger::Error("Client was not started by Korvel CLI (version: {})", status->Version);
    logger::Info("Only clients started by this CLI can be stopped using this command");
    return Fail(MakeError("the running client was not started by Korvel CLI"));
  }

  auto exited = engine.Exit(&ctx);
  if (!exited) {
    logger::Error("Error: {}", exited.error().What());
    return Fail(exited.error());
  }
  // Exit has already succeeded here, so leaving the screen early (false) still returns success and
  // changes only the message.
  auto completed =
      options.screen(ShutdownScreenConfig(config::ConfigFromContext(cmd.Context())->log_file), engine, ctx);
  if (!completed) {
    logger::Error("Error: {}", completed.error().What());
    return Fail(completed.error());
  }
  if (*completed) {
    logger::Success("Client shutdown completed");
  } else {
    logger::Info("Client shutdown initiated: {}", exited->Status);
  }
  return {};
}

}  // namespace korvel::cli::cmd::down::client
