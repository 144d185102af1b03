// The log viewing command, which the root adds as `logs`.
#pragma once

#include <memory>

#include "cli/cmd/logs/client/follow.h"
#include "lib/cmdline/command.h"

namespace korvel::cli::cmd::logs::client {

struct ClientLogsCmdOpts {
  bool follow = false;  // --follow
  int lines = 0;        // --lines
};

// Use "client"; the root relabels it.
std::unique_ptr<cmdline::Command> ClientLogsCmd();
Status ClientLogsMain(cmdline::Command& cmd, const ClientLogsCmdOpts& opts);

// The client log file of the configuration (log_file) on cmd.Out(); following
// ends when the command's context does (a signal).
Status ClientLogsWith(cmdline::Command& cmd, const ClientLogsCmdOpts& opts, const FollowOptions& follow);

}  // namespace korvel::cli::cmd::logs::client
