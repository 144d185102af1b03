// The built-in client's host key check against the user's OpenSSH
// known-hosts file. A key recorded for the host must match; an unknown key is
// accepted only when the user types "yes" on a terminal after seeing its
// fingerprint, and is then recorded.
#pragma once

#include <libssh/libssh.h>

#include <string>

#include "lib/errors/errors.h"
#include "lib/task/context.h"

namespace korvel::cli::cmd::ssh {

// After the key exchange of session, before authentication. address names
// the host in messages.
Status CheckHostKey(const task::Context& ctx, ssh_session session, const std::string& address);

}  // namespace korvel::cli::cmd::ssh
