// The built-in runner: an interactive shell through libssh, logging in with
// the session's certificate, with the host key checked against the user's
// OpenSSH known-hosts file.
#pragma once

#include <string>

#include "cli/cmd/ssh/exec_runner.h"
#include "lib/errors/errors.h"
#include "lib/task/context.h"

namespace korvel::cli::cmd::ssh {

// Runs the login shell on a pseudo-terminal of the server, wired to our
// standard streams. 0 when the shell ended without error, 1 otherwise; an
// error only when no shell was started. The options and rest are not used.
Result<int> RunNative(const task::Context& ctx, const SessionInputs& in);

// "host:port" with an IPv6 host in brackets; port 0 keeps a port the host
// text has, else 22. Fails with "hostname is empty".
Result<std::string> NativeSSHAddress(const std::string& host, int port);

// Whether key text is an OpenSSH certificate rather than a private key.
bool LooksLikeCertificate(std::string_view key);

}  // namespace korvel::cli::cmd::ssh
