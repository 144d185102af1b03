// The steps `ssh` and `scp` share before the session starts: the engine
// check, the just-in-time connection request, the signed key, the portal's
// host for the login and the wait for the resource's site.
#pragma once

#include <string>

#include "cli/cmd/ssh/signing.h"
#include "cli/cmd/ssh/site_wait.h"
#include "lib/cmdline/context.h"
#include "lib/errors/errors.h"

namespace korvel::cli::cmd::ssh {

struct LoginWaits {
  RoundTripWaits round_trip;
  SiteWaitTimes site;
};

// Errors: "No client is currently running. Start the client first.", those
// of LoggedInPortal (before the JIT request), those of GenerateAndSignKey and WaitForAnySiteConnection, "API did not return a
// hostname for the connection", and the refusal of a host or login name that
// must not reach an argument vector. A failed JIT request is only a warning.
Result<SignedKey> PrepareLogin(const cmdline::CommandContext& ctx, const std::string& resource,
                               const std::string& username, const LoginWaits& waits = {});

}  // namespace korvel::cli::cmd::ssh
