// Companion mode: a desktop companion app managing the accounts. It never
// turns on in this program; the state and the guards exist so that the
// account-changing commands have one place to ask.
#pragma once

#include <memory>

#include "cli/internal/config/accounts.h"
#include "cli/internal/config/config.h"
#include "lib/cmdline/context.h"
#include "lib/errors/errors.h"

namespace korvel::cli::companion {

struct State {
  bool Enabled = false;
  bool Active = false;
};

struct Resolved {
  State state;
  config::AccountStore store;
};

// A State with companion mode off and the account store (LoadAccountStore;
// its error unchanged). The configuration is not consulted.
Result<Resolved> Resolve(const config::Config& config);

// Refuses only when companion mode is enabled but not active.
Status GuardReady(const cmdline::CommandContext& ctx);
// Refuses only when companion mode is enabled; login, logout and switch
// call it before they change accounts.
Status GuardMutatingAuth(const cmdline::CommandContext& ctx);

struct companionStateKey {
  using Value = State;
};
cmdline::CommandContext WithState(const cmdline::CommandContext& ctx, State state);
// The stored state, or a fresh one with companion mode off.
State StateFromContext(const cmdline::CommandContext& ctx);

}  // namespace korvel::cli::companion
