// The operation of the `version` command (the command itself is built by the root).
#pragma once

#include "lib/cmdline/command.h"

namespace korvel::cli::cmd::version {

// Prints the version and announces a newer release; never fails.
Status VersionMain(cmdline::Command& cmd);

}  // namespace korvel::cli::cmd::version
