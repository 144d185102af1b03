// The tunnel status command, which the root adds as `status`.
#pragma once

#include <memory>

#include "lib/cmdline/command.h"

namespace korvel::cli::cmd::status::client {

struct ClientStatusCmdOpts {
  bool json = false;  // --json
};

// Use "client"; the root relabels it.
std::unique_ptr<cmdline::Command> ClientStatusCmd();
Status ClientStatusMain(cmdline::Command& cmd, const ClientStatusCmdOpts& opts);

}  // namespace korvel::cli::cmd::status::client
