// Running the system's account and sudo programs as root.
#pragma once

#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/task/context.h"

namespace korvel::cli::authdaemon {

struct ProgramResult {
  Status status;       // "exit status 1", "failed to start ...", ...
  std::string output;  // standard output and standard error together, trimmed
};

// Runs program (looked up on the trusted search path, never the caller's PATH)
// with args and no shell, in a small fixed environment, feeding input to its
// standard input. ctx's end kills it.
ProgramResult RunSystemProgram(const task::Context& ctx, const std::string& program,
                               const std::vector<std::string>& args, const std::string& input = "");

}  // namespace korvel::cli::authdaemon
