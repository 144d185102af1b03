/*
 * Polls a stopping engine until it has stayed stopped for the hold time or the context ends.
 */
#include "cli/cmd/down/client/wait_for_stop.h"

#include <optional>

namespace korvel::cli::cmd::down::client {

Result<bool> WaitForStop(const ShutdownScreenConfig& config, const tunnel::Client& engine, const task::Context& ctx,
                         const WaitTimes& times) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> held_since;
  while (!ctx.WaitFor(times.poll)) {
    if (!config.exit_condition(engine)) {
      held_since.reset();
      continue;
    }
    const auto now = Clock::now();
    // With the default times, an engine already gone at 0.5 s is reported at about 1.5 s, on the
    // third check.
    if (!held_since) {
      held_since = now;
    } else if (now - *held_since >= times.hold) {
      return true;
    }
  }
  return false;
}

}  // namespace korvel::cli::cmd::down::client
