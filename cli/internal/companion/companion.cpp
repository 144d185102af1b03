#include "cli/internal/companion/companion.h"

namespace korvel::cli::companion {

Result<Resolved> Resolve(const config::Config& config) {
  auto store = config::LoadAccountStore(config);
  if (!store) return Fail(store.error());
  return Resolved{State{}, std::move(*store)};
}

Status GuardReady(const cmdline::CommandContext& ctx) {
  const State state = StateFromContext(ctx);
  if (state.Enabled && !state.Active) {
    return Fail(MakeError("companion mode is enabled but the companion app is not active"));
  }
  return {};
}

Status GuardMutatingAuth(const cmdline::CommandContext& ctx) {
  if (StateFromContext(ctx).Enabled) {
    return Fail(MakeError("accounts are managed by the companion app while companion mode is enabled"));
  }
  return {};
}

cmdline::CommandContext WithState(const cmdline::CommandContext& ctx, State state) {
  return ctx.WithValue<companionStateKey>(std::make_shared<State>(state));
}

State StateFromContext(const cmdline::CommandContext& ctx) {
  std::shared_ptr<State> state = ctx.Value<companionStateKey>();
  return state != nullptr ? *state : State{};
}

}  // namespace korvel::cli::companion
