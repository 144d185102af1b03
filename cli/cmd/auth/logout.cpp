// `logout`: stops an engine this program started, ends the portal session
// and takes the active account's credentials off this machine.
#include "cli/cmd/auth/logout.h"

#include <thread>

#include "cli/cmd/auth/auth.h"
#include "cli/internal/api/client.h"
#include "cli/internal/companion/companion.h"
#include "cli/internal/config/accounts.h"
#include "cli/internal/logger/logger.h"

namespace korvel::cli::cmd::auth {

using cmdline::Command;

namespace {

// Asks, then stops the engine when it is ours. An error ends the logout.
Status StopOwnEngine(const LogoutOptions& options) {
  if (!options.engine.IsRunning()) return {};
  auto status = options.engine.GetStatus();
  if (!status) {
    logger::Warning("Failed to get client status: {}", status.error().What());
    return {};
  }
  if (status->Agent != tunnel::kEngineAgent) return {};

  auto yes = options.confirm({.title = "A client is currently running. Logging out will disconnect it.",
                              .description = "Do you want to continue?",
                              .preset = false});
  if (!yes) {
    logger::Error("Error: {}", yes.error().What());
    return Fail(yes.error());
  }
  if (!*yes) {
    logger::Info("logout cancelled");
    return Failf("logout cancelled");
  }
  if (auto exited = options.engine.Exit(); !exited) {
    logger::Warning("Failed to send exit signal to client: {}", exited.error().What());
    return {};
  }
  for (int i = 0; i < options.stop_polls && options.engine.IsRunning(); ++i) {
    std::this_thread::sleep_for(options.stop_poll_interval);
  }
  if (options.engine.IsRunning()) logger::Warning("Client did not stop within timeout");
  return {};
}

std::string LoggedOutName(const config::Account& account) {
  if (account.Name && !account.Name->empty()) return *account.Name;
  if (account.Username && !account.Username->empty()) return *account.Username;
  return account.Email;
}

}  // namespace

Status LogoutMain(Command& cmd) { return LogoutWith(cmd, {}); }

Status LogoutWith(Command& cmd, const LogoutOptions& options) {
  if (auto st = companion::GuardMutatingAuth(cmd.Context()); !st) {
    logger::Error("{}", st.error().What());
    return st;
  }
  std::shared_ptr<api::Client> client = api::FromContext(cmd.Context());
  if (auto st = StopOwnEngine(options); !st) return st;

  std::shared_ptr<config::AccountStore> store = config::AccountStoreFromContext(cmd.Context());
  if (store->ActiveUserID.empty()) {
    logger::Success("Already logged out!");
    return {};
  }
  // A warning, not a debug line: the session may still be valid at the portal.
  if (auto st = client->Logout(cmd.Context().Task()); !st) {
    logger::Warning("Failed to logout from server: {}", st.error().What());
  }
  auto account = store->ActiveAccount();
  if (!account) {
    logger::Error("Failed to get active account: {}", account.error().What());
    return Fail(account.error());
  }
  // The device secret is the session token itself: it goes with it. The
  // device id stays, so the next login is the same device.
  config::Account& stored = store->Accounts[account->UserID];
  if (stored.DeviceCredentials) stored.DeviceCredentials->Secret.clear();
  if (auto st = store->Deactivate(account->UserID); !st) {
    logger::Error("Failed to save account store: {}", st.error().What());
    return st;
  }
  logger::Success("Logged out of Korvel account {}", LoggedOutName(*account));
  return {};
}

}  // namespace korvel::cli::cmd::auth
