// `diag`: the running engine's health check.
#pragma once

#include <memory>
#include <ostream>

#include "cli/internal/tunnel/client.h"
#include "lib/cmdline/command.h"
#include "lib/term/style.h"

namespace korvel::cli::cmd::diag {

struct DiagCmdOpts {
  bool json = false;  // --json
};

std::unique_ptr<cmdline::Command> DiagCmd();
Status DiagMain(cmdline::Command& cmd, const DiagCmdOpts& opts);

// What the command talks to and how it colours, replaceable for tests.
struct DiagOptions {
  tunnel::Client engine = tunnel::NewClient();
  term::ColorMode colors = term::DetectColorMode(1);
};

Status DiagWith(cmdline::Command& cmd, const DiagCmdOpts& opts, const DiagOptions& options);

// The report as text on out: the table of checks and the conclusion.
void PrintDiagnostics(std::ostream& out, const tunnel::DiagnosticReport& report, term::ColorMode colors);

}  // namespace korvel::cli::cmd::diag
