// The pieces of the shared pre-run, for the pre-run itself and its tests.
#pragma once

#include <string_view>

#include "cli/internal/config/config.h"
#include "lib/cmdline/command.h"
#include "lib/errors/errors.h"

namespace korvel::cli::cmd {

// The portal client of the active account (or one without a usable server
// when nobody is logged in), the account store and the companion state in a
// copy of ctx. A context that already holds a client is returned as it is.
Result<cmdline::CommandContext> InitAuthContext(const cmdline::CommandContext& ctx, const config::Config& config);

// Makes the configuration folder and the log file's folder (0755, given to
// the invoking user under sudo); failures are warnings only.
void EnsureRuntimeDirs(const config::Config& config);

// False for the `config` and `companion` subtrees.
bool CommandNeedsAuthInit(const cmdline::Command& cmd);
bool CommandNeedsCompanionReady(const cmdline::Command& cmd);
bool CommandExemptFromCompanionReady(const cmdline::Command& cmd);
// Whether a parent, grandparent, ... (not cmd itself) is named name.
bool CommandHasAncestor(const cmdline::Command& cmd, std::string_view name);

}  // namespace korvel::cli::cmd
