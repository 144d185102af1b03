/*
 * Picks the name to show for an account or a user by trying fields in a fixed order and escaping
 * the first one that is not empty.
 */
#include "cli/internal/utils/display.h"

#include <fmt/format.h>

#include "lib/text/quote.h"

namespace korvel::cli::utils {

// Names come from the portal: shown escaped, on one line.
std::string AccountDisplayName(const config::Account& account) {
  if (!account.Email.empty()) return text::EscapeControls(account.Email);
  // Name and Username may be unset, so they are tested before being dereferenced, and an empty
  // value counts as unset.
  if (account.Name && !account.Name->empty()) return text::EscapeControls(*account.Name);
  if (account.Username && !account.Username->empty()) return text::EscapeControls(*account.Username);
  return "Account";
}

std::string AccountDisplayNameWithHost(const config::Account& account) {
  const std::string name = AccountDisplayName(account);
  if (account.Host.empty()) return name;
  // The name is already escaped, so the host alone is escaped here.
  return fmt::format("{} @ {}", name, text::EscapeControls(account.Host));
}

std::string UserDisplayName(const api::UserProfile& profile) {
  if (!profile.Email.empty()) return text::EscapeControls(profile.Email);
  if (!profile.Fullname.empty()) return text::EscapeControls(profile.Fullname);
  if (!profile.Username.empty()) return text::EscapeControls(profile.Username);
  return "User";
}

}  // namespace korvel::cli::utils
