// Test support: up's flags parsed from a command line, as Execute leaves them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/cmd/up/client/up.h"
#include "lib/cmdline/flag.h"

namespace korvel::cli::cmd::up::client {

struct ParsedUpFlags {
  cmdline::FlagSet flags;
  ClientUpCmdOpts opts;
  Status parsed;
};

// Held by pointer: the flags point into opts.
inline std::unique_ptr<ParsedUpFlags> ParseUpFlags(const std::vector<std::string>& args) {
  auto result = std::make_unique<ParsedUpFlags>();
  DefineUpFlags(result->flags, result->opts);
  std::vector<cmdline::Flag*> known;
  for (const auto& flag : result->flags.All()) known.push_back(flag.get());
  if (auto parsed = cmdline::ParseFlags(known, args, false); !parsed) result->parsed = Fail(parsed.error());
  return result;
}

}  // namespace korvel::cli::cmd::up::client
