/*
 * Prints the version, then looks for a newer release and logs it with the upgrade command.
 */
#include "cli/cmd/version/version.h"

#include <cstdio>

#include "cli/internal/logger/logger.h"
#include "cli/internal/version/version.h"

namespace korvel::cli::cmd::version {

Status VersionMain(cmdline::Command& cmd) {
  std::printf("%s\n", cli::version::kVersion);
  // Flushed so that the version is visible before the update check starts.
  std::fflush(stdout);
  auto found = cli::version::CheckForUpdate(cmd.Context().Task());
  // A failed check and an empty result both end quietly as success.
  if (!found || !found->has_value()) return {};
  const cli::version::ReleaseInfo& release = **found;
  logger::Warning("\nA new version is available: {} (current: {})", release.TagName, cli::version::kVersion);
  if (!release.URL.empty()) logger::Info("Release: {}", release.URL);
  logger::Info("");
  logger::Info("Run 'korvel update' to update to the latest version");
  return {};
}

}  // namespace korvel::cli::cmd::version
