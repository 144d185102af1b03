// The shared pre-run of every command that runs: notices, the account store,
// the portal client and the companion state in the context, the companion
// guard and the background update check.
#include "cli/cmd/root/prerun.h"

#include "cli/cmd/authdaemon/authdaemon.h"

#include "cli/cmd/root/tree.h"
#include "cli/internal/api/client.h"
#include "cli/internal/companion/companion.h"
#include "cli/internal/config/accounts.h"
#include "cli/internal/config/context.h"
#include "cli/internal/logger/logger.h"
#include "cli/internal/notice/notice.h"
#include "cli/internal/version/version.h"
#include "lib/cmdline/completion.h"
#include "lib/fsutil/atomic_file.h"
#include "lib/fsutil/user_files.h"
#include "lib/text/quote.h"

namespace korvel::cli::cmd {

using cmdline::Command;

namespace {

// Made with the invoking user's file-system identity: under sudo a configured
// path can only create folders where that user could, and they are the user's.
void MakeRuntimeDir(const std::string& path, const fsutil::FileIdentity& user) {
  Status made;
  Status acted = fsutil::WithIdentity(user, [&] { made = fsutil::MakeDirs(path, 0755, std::nullopt); });
  if (!acted) made = acted;
  if (!made) logger::Warning("failed to create {}: {}", path, made.error());
}

void AnnounceUpdate(const cli::version::ReleaseInfo& release) {
  logger::Warning("A new version is available: {} (current: {})", release.TagName, cli::version::kVersion);
  logger::Info("Run 'korvel update' to update to the latest version");
  logger::Info("");
}

// Under --json standard output is the JSON alone, for a program to read.
bool WantsJSON(const Command& cmd) {
  const cmdline::Flag* flag = cmd.Flags().Lookup("json");
  return flag != nullptr && flag->value->IsBool() && flag->value->String() == "true";
}

// Commands that never read the account store: one that cannot be loaded
// (damaged, or open to others) is named and does not stop them, so that
// `version`, `update` and taking a tunnel down still work while the user
// puts it right.
bool CommandReadsAccounts(const Command& cmd) {
  if (CommandHasAncestor(cmd, "completion")) return false;
  for (std::string_view name : {"help", "version", "update", "down", "logs", "completion"}) {
    if (cmd.Name() == name) return false;
  }
  return true;
}

}  // namespace

bool CommandHasAncestor(const Command& cmd, std::string_view name) {
  for (const Command* parent = cmd.Parent(); parent != nullptr; parent = parent->Parent()) {
    if (parent->Name() == name) return true;
  }
  return false;
}

bool CommandNeedsAuthInit(const Command& cmd) {
  for (std::string_view name : {"config", "companion"}) {
    if (cmd.Name() == name || CommandHasAncestor(cmd, name)) return false;
  }
  return true;
}

bool CommandExemptFromCompanionReady(const Command& cmd) {
  const std::string name = cmd.Name();
  for (std::string_view exempt : {"login", "logout", "update", "account", "version"}) {
    if (name == exempt) return true;
  }
  return name == "status" && CommandHasAncestor(cmd, "auth");
}

bool CommandNeedsCompanionReady(const Command& cmd) {
  return CommandNeedsAuthInit(cmd) && !CommandExemptFromCompanionReady(cmd);
}

Result<cmdline::CommandContext> InitAuthContext(const cmdline::CommandContext& ctx, const config::Config& config) {
  if (api::ClientFromContext(ctx) != nullptr) return ctx;
  auto resolved = companion::Resolve(config);
  if (!resolved) return Fail(resolved.error());

  // A missing or unusable account is no error here: the commands that need
  // one ask ActiveAccount themselves.
  std::string host;
  std::string token;
  const config::AccountStore& store = resolved->store;
  if (!store.ActiveUserID.empty()) {
    auto it = store.Accounts.find(store.ActiveUserID);
    if (it != store.Accounts.end() && !it->second.SessionToken.empty()) {
      host = it->second.Host;
      token = it->second.SessionToken;
    }
  }
  auto client = api::InitClient(host, token, config.session_cookie_name);
  if (!client) return Fail(client.error());

  cmdline::CommandContext out = api::WithAPIClient(ctx, std::make_shared<api::Client>(std::move(*client)));
  out = config::WithAccountStore(out, std::make_shared<config::AccountStore>(std::move(resolved->store)));
  return companion::WithState(out, resolved->state);
}

void EnsureRuntimeDirs(const config::Config& config) {
  const fsutil::FileIdentity user = fsutil::InvokerIdentity();
  auto dir = config::GetKorvelConfigDir();
  if (!dir) {
    logger::Warning("failed to create korvel configuration directory: {}", dir.error());
  } else {
    MakeRuntimeDir(*dir, user);
  }
  if (!config.log_file.empty()) MakeRuntimeDir(fsutil::FolderOf(config.log_file), user);
}

Status MainCommandPreRun(Command& cmd, const std::vector<std::string>&) {
  std::shared_ptr<config::Config> config = config::ConfigFromContext(cmd.Context());
  if (config == nullptr) {
    auto loaded = config::LoadConfig();
    if (!loaded) return Fail(Wrap(loaded.error(), "configuration not loaded"));
    config = std::make_shared<config::Config>(std::move(*loaded));
    cmd.SetContext(config::WithConfig(cmd.Context(), config));
  }

  // The lines for the user (the account, the update announcement) still
  // reach a terminal, on standard error.
  if (WantsJSON(cmd)) logger::GetLogger().SendInfoToErrors();

  // A shell reads the completion commands' standard output as candidates, and
  // sshd reads every line `auth-daemon principals` prints as a principal: no
  // banner and no announcement may reach them.
  const bool for_shell = cmdline::IsShellCompletionCommand(cmd) || authdaemon::IsQuietCommand(cmd);
  if (!for_shell) {
    if (auto st = notice::ShowPending(config.get()); !st) {
      logger::Debug("Failed to show pending notices: {}", st.error());
    }
  }

  const bool needs_auth = CommandNeedsAuthInit(cmd);
  if (needs_auth) {
    auto ctx = InitAuthContext(cmd.Context(), *config);
    if (ctx) {
      cmd.SetContext(std::move(*ctx));
    } else if (CommandReadsAccounts(cmd)) {
      return Fail(ctx.error());
    } else {
      logger::Warning("{}", ctx.error());
    }
    config = config::ConfigFromContext(cmd.Context());
    if (CommandNeedsCompanionReady(cmd)) {
      if (auto st = companion::GuardReady(cmd.Context()); !st) return st;
    }
  }

  // The watchdog is a helper that the engine starts at every tunnel start,
  // with an environment of its own (no KORVEL_ settings): it announces to no
  // one, and must not make a network request that the user may have turned
  // off.
  const std::string name = cmd.Name();
  if (name == "update" || name == "watchdog" || !needs_auth || for_shell) {
    logger::Debug("Skipping update check for {} command", text::Quote(name));
    return {};
  }
  EnsureRuntimeDirs(*config);
  if (config->disable_update_check) {
    logger::Debug("Update check disabled by configuration");
    return {};
  }
  logger::Debug("Starting update check for {} command", text::Quote(name));
  cli::version::CheckForUpdateAsync(AnnounceUpdate);
  return {};
}

}  // namespace korvel::cli::cmd
