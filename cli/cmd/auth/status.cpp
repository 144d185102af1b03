// `auth status` (also `auth whoami` and `whoami`): who is logged in, checked
// against the portal when it answers, else from the stored account.
#include "cli/cmd/auth/auth.h"
#include "cli/internal/api/client.h"
#include "cli/internal/config/accounts.h"
#include "cli/internal/logger/logger.h"
#include "cli/internal/utils/display.h"

namespace korvel::cli::cmd::auth {

using cmdline::Command;

namespace {

// Prints what the stored account holds, without asking the portal; an account with no user ID just
// loses that line.
void PrintCachedAccount(const config::Account& account) {
  logger::Info("Status: logged in (using cached account data)");
  logger::Info("@ {}", account.Host);
  logger::Info("");
  logger::Info("User: {}", utils::AccountDisplayName(account));
  if (!account.UserID.empty()) logger::Info("User ID: {}", account.UserID);
}

}  // namespace

// Only a missing active account makes the command fail, and that is decided before any request.
// Portal trouble after that falls back to the stored account and still returns success, so the
// result alone does not tell a confirmed session from a cached one.
Status StatusMain(Command& cmd) {
  std::shared_ptr<api::Client> client = api::FromContext(cmd.Context());
  std::shared_ptr<config::AccountStore> store = config::AccountStoreFromContext(cmd.Context());

  auto account = store->ActiveAccount();
  if (!account) {
    logger::Info("Status: {}", account.error());
    logger::Info("Run 'korvel login' to authenticate");
    return Fail(account.error());
  }

  const task::Context& ctx = cmd.Context().Task();
  auto healthy = client->CheckHealth(ctx);
  // A health check that failed and one that answered "not healthy" are treated alike; the first
  // test must come first, as the value exists only on success.
  if (!healthy || !*healthy) {
    logger::Warning("The server appears to be down.");
    logger::Info("");
    PrintCachedAccount(*account);
    return {};
  }

  auto profile = client->GetUserProfile(ctx);
  if (!profile) {
    logger::Warning("Failed to fetch user data: {}", profile.error());
    logger::Info("");
    PrintCachedAccount(*account);
    return {};
  }

  logger::Success("Status: logged in");
  logger::Info("@ {}", account->Host);
  logger::Info("");
  logger::Info("User: {}", utils::UserDisplayName(*profile));
  // An ID of zero or below is left out rather than printed.
  if (profile->Id > 0) logger::Info("User ID: {}", profile->Id);
  return {};
}

}  // namespace korvel::cli::cmd::auth
