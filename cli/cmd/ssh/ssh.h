// `ssh`: an SSH session to a granted resource with a short-lived certificate.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/cmdline/command.h"

namespace korvel::cli::cmd::ssh {

// One record per command, shared by its pre-run and run.
struct SSHCmdOpts {
  std::string resource_id;     // the target after the first "@", or all of it
  std::string username;        // the part before the first "@"
  std::string target_arg_raw;  // the first positional argument as given
  bool builtin = false;        // --builtin
  int port = 0;                // --port
};

// "ssh [flags] <resource> [-- [command...]]" with the child "sign <resource-id>".
// Flags it does not define are accepted and handed on to ssh(1). Its run
// ends the process with the session's status.
std::unique_ptr<cmdline::Command> SSHCmd();

}  // namespace korvel::cli::cmd::ssh
