// `watchdog` (hidden): the DNS watchdog process that the engine starts.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "lib/cmdline/command.h"

namespace korvel::cli::cmd::watchdog {

struct WatchdogCmdOpts {
  int parent_pid = 0;                    // --parent-pid
  std::string socket;                    // --socket
  std::string interface_name;            // --interface
  std::chrono::nanoseconds interval{};   // --interval
  int threshold = 3;                     // --threshold
};

std::unique_ptr<cmdline::Command> WatchdogCmd();
// Watches the engine (its process and, when given, its socket) and resets the
// host's DNS once when it has gone; a signal ends the watch without error.
Status WatchdogMain(cmdline::Command& cmd, const WatchdogCmdOpts& opts);

}  // namespace korvel::cli::cmd::watchdog
