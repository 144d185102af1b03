// The ssh and scp commands end the process themselves, with the session's
// exit status or 1.
#pragma once

namespace korvel::cli::cmd::ssh {

// Flushes standard output and standard error and exits with status (a
// negative status reaches the parent as its value modulo 256). Only from the
// main thread, after every temporary file of the command is gone.
[[noreturn]] void EndProcess(int status);

}  // namespace korvel::cli::cmd::ssh
