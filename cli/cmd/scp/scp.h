// `scp`: file copies to and from a granted resource with scp(1).
#pragma once

#include <memory>
#include <string>

#include "lib/cmdline/command.h"

namespace korvel::cli::cmd::scp {

struct SCPCmdOpts {
  std::string resource_id;  // the host part of the remote operand
  std::string username;     // the login name written in that operand
  int port = 0;             // --port
};

// "scp [flags] <source> <destination>"; flags it does not define are accepted
// and handed on to scp(1). Its run ends the process with scp(1)'s status.
std::unique_ptr<cmdline::Command> SCPCmd();

}  // namespace korvel::cli::cmd::scp
