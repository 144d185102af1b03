// How accounts and users are named on screen.
#pragma once

#include <string>

#include "cli/internal/api/records.h"
#include "cli/internal/config/accounts.h"

namespace korvel::cli::utils {

// E-mail, else display name, else user name (each when not empty), else "Account".
std::string AccountDisplayName(const config::Account& account);
// AccountDisplayName, followed by " @ <host>" when the host is not empty.
std::string AccountDisplayNameWithHost(const config::Account& account);
// E-mail, else full name, else user name (each when not empty), else "User".
std::string UserDisplayName(const api::UserProfile& profile);

}  // namespace korvel::cli::utils
