// Per-user sudo rules in the sudoers.d folder, checked by visudo before they
// take effect.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/authdaemon/problems.h"
#include "lib/errors/errors.h"
#include "lib/task/context.h"

namespace korvel::cli::authdaemon {

// "90-korvel-" and the user name with every "." as "_": sudo skips files in
// sudoers.d whose names hold a dot, so rules for "first.last" would never apply.
std::string SudoersFileName(std::string_view user);

// A command may become a rule only when it is an absolute path with no
// control characters, none of the sudoers separators "," ":" "=" "\" and no
// word "ALL": anything else could add rules of its own to the file (a line
// feed starts a new rule, which visudo accepts).
Status ValidateSudoCommand(std::string_view command);

// The two forms of a user's rules file.
std::string FullRightsRules(std::string_view user);
// Fails with "no valid sudo commands" when no command is left after trimming.
Result<std::string> RestrictedRules(std::string_view user, const std::vector<std::string>& commands);

// Writes the rules through a unique temporary file in the folder (mode 0440,
// synced), checks it with visudo -c -f and renames it into place; a file that
// visudo refuses never gets the final name.
Status WriteSudoersFile(const task::Context& ctx, const std::string& dir, std::string_view user,
                        std::string_view content);
Status ConfigurePasswordlessSudo(const task::Context& ctx, const std::string& dir, std::string_view user);
Status ConfigureSudoCommands(const task::Context& ctx, const std::string& dir, std::string_view user,
                             const std::vector<std::string>& commands);
void RemoveSudoers(const std::string& dir, std::string_view user, Problems& problems);

// The sudo step of provisioning: "full" grants everything, "commands" with
// at least one command the listed ones, anything else removes the rules.
// When the new rules cannot be installed the old ones are removed too.
void ApplySudoRights(const task::Context& ctx, const std::string& dir, std::string_view user,
                     std::string_view sudo_mode, const std::vector<std::string>& commands, Problems& problems);

}  // namespace korvel::cli::authdaemon
