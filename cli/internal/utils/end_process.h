// Ending the process from a command: ssh and scp end with their session's
// exit status, up with the engine run's, after their own last lines.
#pragma once

namespace korvel::cli::utils {

// Flushes standard output and standard error and exits with status (a
// negative status reaches the parent as its value modulo 256). Only from the
// main thread, after every temporary file of the command is gone.
[[noreturn]] void EndProcess(int status);

}  // namespace korvel::cli::utils
