// The login target: what the user typed, and what the portal answered.
#pragma once

#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace korvel::cli::cmd::ssh {

// "Resource (alias or identifier) is required; example: ..."
Error ResourceRequiredError();

struct Target {
  std::string username;  // before the first "@"; may be empty
  std::string resource;  // after it, or the whole text
};
// Splits "user@resource" at the first "@". Fails with ResourceRequiredError
// for an empty text or nothing after the "@".
Result<Target> ParseTarget(std::string_view arg);

// The portal's host and login name end up in ssh(1)'s and scp(1)'s argument
// vectors, where a host such as "-oProxyCommand=..." would run a command and
// one such as "10.0.0.5:2222" names no host: a host must be a host name or
// IPv4 address (letters, digits, ".", "_" and "-", at most 253 characters,
// no leading "-") or an IPv6 address, bare or in square brackets; a login
// name letters, digits, ".", "_" and "-", not starting with "-" (empty: none).
Status ValidateSSHHost(std::string_view host);
// The host as the clients take it: a valid host without the brackets of an
// IPv6 address ("[fd00::5]" gives "fd00::5"), which ssh(1) would look up as
// a name; scp(1) operands and the built-in client's address put them back.
std::string UnbracketedSSHHost(std::string_view host);
Status ValidateSSHUsername(std::string_view username);

// A port given with --port/-p: 1 to 65535 (ssh(1) takes no other).
Status ValidateSSHPort(int port);

}  // namespace korvel::cli::cmd::ssh
