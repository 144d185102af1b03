// The down operation: stops a running engine that this program started.
#pragma once

#include "lib/cmdline/command.h"

namespace korvel::cli::cmd::down::client {

Status ClientDownMain(cmdline::Command& cmd);

}  // namespace korvel::cli::cmd::down::client
