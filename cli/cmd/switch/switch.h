// `switch`: makes another logged-in account the active one.
#pragma once

#include <memory>
#include <string>

#include "lib/cmdline/command.h"

// `switch` is a keyword, hence the package name.
namespace korvel::cli::cmd::switchcmd {

struct SwitchCmdOpts {
  std::string account;  // --account: the target account's e-mail
  std::string host;     // --host
};

std::unique_ptr<cmdline::Command> SwitchCmd();
Status SwitchMain(cmdline::Command& cmd, const SwitchCmdOpts& opts);

}  // namespace korvel::cli::cmd::switchcmd
