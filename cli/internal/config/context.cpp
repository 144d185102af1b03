/*
 * Stores the shared configuration under one key type and checks for that key before reading, so a
 * missing entry aborts while a stored null pointer is returned.
 */
#include "cli/internal/config/context.h"

#include <cstdio>
#include <cstdlib>

namespace korvel::cli::config {

cmdline::CommandContext WithConfig(const cmdline::CommandContext& ctx, std::shared_ptr<Config> config) {
  return ctx.WithValue<configKey>(std::move(config));
}

std::shared_ptr<Config> ConfigFromContext(const cmdline::CommandContext& ctx) {
  if (!ctx.Has<configKey>()) {
    std::fputs("configuration not present in context\n", stderr);
    std::abort();
  }
  return ctx.Value<configKey>();
}

}  // namespace korvel::cli::config
