#include "cli/internal/authdaemon/system_programs.h"

#include <fmt/format.h>

#include "lib/proc/proc.h"
#include "lib/text/strings.h"

namespace korvel::cli::authdaemon {

ProgramResult RunSystemProgram(const task::Context& ctx, const std::string& program,
                               const std::vector<std::string>& args, const std::string& input) {
  proc::Command command;
  command.program = program;
  command.args = args;
  // Nothing of the daemon's own environment reaches programs that change
  // accounts; messages in C so that they read the same everywhere.
  command.env = {fmt::format("PATH={}", proc::kTrustedSearchPath), "LC_ALL=C"};
  proc::RunOptions options;
  options.input = input;
  options.combine_output = true;
  proc::RunResult run = proc::Run(ctx, command, options);
  return {std::move(run.status), std::string(text::TrimSpace(run.out))};
}

}  // namespace korvel::cli::authdaemon
