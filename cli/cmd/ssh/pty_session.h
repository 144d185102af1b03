// A child program on a pseudo-terminal of its own, wired to the terminal on
// our standard input and output: the way ssh(1) gets a real terminal while
// this program stays in between.
#pragma once

#include "lib/errors/errors.h"
#include "lib/proc/proc.h"
#include "lib/task/context.h"

namespace korvel::cli::cmd::ssh {

// Puts standard input's terminal into raw mode (restored on return), starts
// command in a new session on a new pseudo-terminal with our window size,
// copies our input to it and its output to standard output, passes every
// window change on, and sends the child SIGTERM when ctx ends (the process
// was asked to stop). Returns once the child has ended and its output is
// drained. Errors only when no child was started.
Result<proc::ExitStatus> RunOnPseudoTerminal(const task::Context& ctx, proc::Command command);

}  // namespace korvel::cli::cmd::ssh
