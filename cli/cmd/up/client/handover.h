// Under sudo the background child cannot be started in a session of its own:
// sudo runs its command in ours and stays until that ends. So sudo runs a
// first copy of the program with kHandOverEnv set, which starts the child
// proper as a root launch does, reports it on its standard output
// (FormatChildReport) and ends, and sudo with it.
#pragma once

namespace korvel::cli::cmd::up::client {

inline constexpr char kHandOverEnv[] = "KORVEL_SUBPROCESS_HANDOVER";

// When this process is such a first copy (a background child with
// kHandOverEnv "1"): starts the child from this process's arguments and
// environment without kHandOverEnv, with this standard error, reports it on
// standard output and ends the process; with status 1 and the reason on
// standard error when it cannot (a child it could not report is stopped).
// Returns otherwise. Call first thing in main, before any thread starts.
void HandOverToBackgroundChild(int argc, char** argv);

}  // namespace korvel::cli::cmd::up::client
