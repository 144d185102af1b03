// `switch`: makes another logged-in account the active one.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/internal/config/accounts.h"
#include "cli/internal/tunnel/client.h"
#include "lib/cmdline/command.h"
#include "lib/term/widgets.h"

// `switch` is a keyword, hence the package name.
namespace korvel::cli::cmd::switchcmd {

struct SwitchCmdOpts {
  std::string account;  // --account: the target account's e-mail
  std::string host;     // --host
};

// What switch talks to, replaceable for tests.
struct SwitchEnv {
  tunnel::Client engine = tunnel::NewClient();
  // The single-choice form; the terminal one by default.
  std::function<Result<size_t>(const term::SelectOptions&)> select = [](const term::SelectOptions& options) {
    return term::Select(options, task::Context::Background());
  };
};

std::unique_ptr<cmdline::Command> SwitchCmd();
Status SwitchMain(cmdline::Command& cmd, const SwitchCmdOpts& opts, const SwitchEnv& env = {});

// The candidates on host (all when empty): none is an error, one is taken
// without asking, more are offered in the form.
Result<cli::config::Account> SelectAccountForm(const std::vector<cli::config::Account>& candidates, const std::string& host,
                                          const SwitchEnv& env);

// Completions of --account (e-mails) and --host (hosts) from the logged-in
// accounts, without repeats, starting with the typed text.
cmdline::Completions CompleteAccountFlag(cmdline::Command& cmd, const std::vector<std::string>& args,
                                         std::string_view to_complete);
cmdline::Completions CompleteHostFlag(cmdline::Command& cmd, const std::vector<std::string>& args,
                                      std::string_view to_complete);

}  // namespace korvel::cli::cmd::switchcmd
