// `config`: reads and changes config.json without editing the file.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/internal/config/config.h"
#include "lib/cmdline/command.h"

namespace korvel::cli::cmd::config {

// "config" with the children "path", "show", "list", "get <key>" and
// "set <key> <value>"; bare `config` dumps the effective configuration.
std::unique_ptr<cmdline::Command> ConfigCmd();

// The long help of `config set`, which lists the settable keys.
std::string ConfigSetLongHelp(const std::vector<std::string>& keys);

// The effective configuration as `config show` prints it: built from the
// record in memory (file and environment), keys sorted at every level,
// indented by two blanks, with a final line feed. "up" holds only the keys
// that count as set, and is left out when none does; the match domains and
// the companion folders are never shown.
std::string DumpConfig(const cli::config::Config& config);

// The runs of the subcommands; each writes to the command's output stream.
Status ShowMain(cmdline::Command& cmd);
Status PathMain(cmdline::Command& cmd);
Status ListMain(cmdline::Command& cmd);
Status GetMain(cmdline::Command& cmd, const std::string& key);
Status SetMain(cmdline::Command& cmd, const std::string& key, const std::string& value);

}  // namespace korvel::cli::cmd::config
