// The configuration in the command context.
#pragma once

#include <memory>

#include "cli/internal/config/config.h"
#include "lib/cmdline/context.h"

namespace korvel::cli::config {

struct configKey {
  using Value = Config;
};

// A copy of ctx holding config (shared: every command sees the one record).
cmdline::CommandContext WithConfig(const cmdline::CommandContext& ctx, std::shared_ptr<Config> config);

// The configuration stored with WithConfig; nullptr when an empty value was
// stored. Without any stored value the process stops with the internal fault
// "configuration not present in context": the root stores it before any
// command runs.
std::shared_ptr<Config> ConfigFromContext(const cmdline::CommandContext& ctx);

}  // namespace korvel::cli::config
