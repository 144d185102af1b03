// `reset-dns`: undoes a system DNS override that a crashed engine left behind.
#pragma once

#include <memory>
#include <string>

#include "lib/cmdline/command.h"

namespace korvel::cli::cmd::resetdns {

struct ResetDNSCmdOpts {
  std::string interface_name;  // --interface
  bool force = false;          // --force
};

std::unique_ptr<cmdline::Command> ResetDNSCmd();
Status ResetDNSMain(cmdline::Command& cmd, const ResetDNSCmdOpts& opts);

}  // namespace korvel::cli::cmd::resetdns
