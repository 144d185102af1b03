// The system-client runner: ssh(1) as a child process with the session's
// temporary key and certificate.
#pragma once

#include <string>
#include <vector>

#include "cli/cmd/ssh/passthrough.h"
#include "lib/errors/errors.h"
#include "lib/proc/proc.h"
#include "lib/task/context.h"

namespace korvel::cli::cmd::ssh {

// What a runner is given, in the order the runners take it.
struct SessionInputs {
  std::string username;  // may be empty
  std::string host;
  int port = 0;  // 0: not given
  std::string private_key;
  std::string certificate;  // may be empty
  Args options;
  Args rest;
};

// Runs ssh(1) to its end: on a pseudo-terminal of its own when standard
// input is a terminal, else on our own streams. The status is the child's
// exit code, -1 when a signal ended it, 1 when it could not be started or
// waited for. An error only when no session was started (program not found,
// key files, raw mode, pseudo-terminal).
Result<int> RunExec(const task::Context& ctx, const SessionInputs& in);

// How a program of the system client is found: the variable's value when it
// is set (trimmed of white space, and then it must be an executable file),
// else the first executable on PATH, else the first executable of the
// fallbacks, else not_found.
struct ExecutableSearch {
  const char* env_var;
  const char* program;
  std::vector<std::string> fallbacks;
  const char* not_found;
};
Result<std::string> FindExecutable(const ExecutableSearch& search);
Result<std::string> FindExecSSHPath();

// Exists (following links), is no folder, and has an execute bit set.
bool IsExecutable(const std::string& path);

std::vector<std::string> BuildExecSSHArgs(const std::string& ssh_path, const SessionInputs& in,
                                          const std::string& key_path, const std::string& cert_path);

// The child's status as the runners report it.
int StatusOf(const proc::ExitStatus& status);

// The child command for an argument vector: argv[0] is the program, the
// environment is ours.
proc::Command ChildCommand(const std::vector<std::string>& argv);

}  // namespace korvel::cli::cmd::ssh
