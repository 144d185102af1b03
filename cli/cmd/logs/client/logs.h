// The log viewing command, which the root adds as `logs`.
#pragma once

#include <memory>

#include "lib/cmdline/command.h"

namespace korvel::cli::cmd::logs::client {

struct ClientLogsCmdOpts {
  bool follow = false;  // --follow
  int lines = 0;        // --lines
};

// Use "client"; the root relabels it.
std::unique_ptr<cmdline::Command> ClientLogsCmd();
Status ClientLogsMain(cmdline::Command& cmd, const ClientLogsCmdOpts& opts);

}  // namespace korvel::cli::cmd::logs::client
