// The scp runner: scp(1) as a child process on our own streams, with the
// session's temporary key and certificate.
#pragma once

#include <string>
#include <vector>

#include "cli/cmd/ssh/exec_runner.h"
#include "lib/errors/errors.h"
#include "lib/task/context.h"

namespace korvel::cli::cmd::scp {

// The runner inputs of ssh, and the resource whose operands are rewritten.
struct SCPInputs {
  ssh::SessionInputs session;
  std::string resource;
};

// scp(1)'s exit code, -1 when a signal ended it, 1 when it could not be
// started or waited for; an error only when it was not started (program not
// found, key files).
Result<int> RunExec(const SCPInputs& in);

Result<std::string> FindExecSCPPath();
std::vector<std::string> BuildExecSCPArgs(const std::string& scp_path, const SCPInputs& in,
                                          const std::string& key_path, const std::string& cert_path);

}  // namespace korvel::cli::cmd::scp
