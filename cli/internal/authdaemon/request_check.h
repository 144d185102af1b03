// The inputs of a "/connection" request that are refused before anything on
// the host changes.
#pragma once

#include "cli/internal/authdaemon/accounts.h"
#include "cli/internal/authdaemon/connection_request.h"
#include "lib/errors/errors.h"

namespace korvel::cli::authdaemon {

// Refuses a user name that is not a plain account name, "root" and existing
// accounts outside UID_MIN..UID_MAX (a certificate for them would log in as a
// system account); a principal with white space or control characters (each
// line the `principals` command prints is one principal); with sudo mode
// "commands", any command that ValidateSudoCommand refuses; and a non-blank
// CA text that is not OpenSSH public keys.
Status CheckConnectionRequest(const ConnectionRequest& request, const HostPaths& paths);

}  // namespace korvel::cli::authdaemon
