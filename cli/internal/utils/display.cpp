#include "cli/internal/utils/display.h"

#include <fmt/format.h>

namespace korvel::cli::utils {

std::string AccountDisplayName(const config::Account& account) {
  if (!account.Email.empty()) return account.Email;
  if (account.Name && !account.Name->empty()) return *account.Name;
  if (account.Username && !account.Username->empty()) return *account.Username;
  return "Account";
}

std::string AccountDisplayNameWithHost(const config::Account& account) {
  const std::string name = AccountDisplayName(account);
  if (account.Host.empty()) return name;
  return fmt::format("{} @ {}", name, account.Host);
}

std::string UserDisplayName(const api::UserProfile& profile) {
  if (!profile.Email.empty()) return profile.Email;
  if (!profile.Fullname.empty()) return profile.Fullname;
  if (!profile.Username.empty()) return profile.Username;
  return "User";
}

}  // namespace korvel::cli::utils
