// `ssh sign`: one signed key pair written to files for the system's own
// OpenSSH programs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/api/records.h"
#include "lib/cmdline/command.h"

namespace korvel::cli::cmd::ssh {

std::unique_ptr<cmdline::Command> SignCmd();

// The "Field"/"Value" rows shown after signing.
std::vector<std::vector<std::string>> SignCertTableRows(const api::SignSSHKeyData* data);
// "Mar 5, 2026 14:07 UTC"; "-" for an empty text; other texts unchanged
// when they are no RFC 3339 time.
std::string FormatSignDate(std::string_view rfc3339);
// "2 days", "1 hour", "5 minutes", "59 seconds"; "-" for 0 or less.
std::string FormatExpiresIn(int64_t seconds);

}  // namespace korvel::cli::cmd::ssh
