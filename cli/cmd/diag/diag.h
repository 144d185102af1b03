// `diag`: the running engine's health check.
#pragma once

#include <memory>

#include "lib/cmdline/command.h"

namespace korvel::cli::cmd::diag {

struct DiagCmdOpts {
  bool json = false;  // --json
};

std::unique_ptr<cmdline::Command> DiagCmd();
Status DiagMain(cmdline::Command& cmd, const DiagCmdOpts& opts);

}  // namespace korvel::cli::cmd::diag
