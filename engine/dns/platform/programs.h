// Running the host's programs (resolvconf) with root rights.
#pragma once

#include <string>
#include <vector>

#include "lib/proc/proc.h"

namespace korvel::engine::dns::platform {

// Where root programs are looked up: proc::kTrustedSearchPath, never the
// caller's PATH.
std::string TrustedSearchPath();
// For tests only: points the look-up (and the children's PATH) elsewhere.
// Call before any back-end runs; an empty text restores the default.
void SetTrustedSearchPathForTesting(std::string path);

// proc::Run of a program on the trusted search path with the environment
// "PATH=<trusted search path>" and nothing else.
proc::RunResult RunRootProgram(const std::string& program, std::vector<std::string> args,
                               const proc::RunOptions& options = {});

}  // namespace korvel::engine::dns::platform
