// Program entry: the command tree and the invocation's exit status.
#pragma once

#include <memory>

#include "lib/cmdline/command.h"
#include "lib/errors/errors.h"

namespace korvel::cli::cmd {

// Runs the whole invocation over the process arguments. Returns only when the
// command succeeded; otherwise ends the process with status 1, or 130 when
// SIGINT or SIGTERM arrived before the command failed. An exception that
// reaches it is reported ("out of memory", "internal error: <what>") and
// ends the process with status 1.
void Execute(int argc, char** argv);

// Builds the tree. With load_config it also loads and validates the
// configuration, sets the console log level and stores the configuration in
// the root's context; its errors are returned.
Result<std::unique_ptr<cmdline::Command>> RootCommand(bool load_config);

}  // namespace korvel::cli::cmd
