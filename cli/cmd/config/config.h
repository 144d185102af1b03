// `config`: reads and changes config.json without editing the file.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/cmdline/command.h"

namespace korvel::cli::cmd::config {

// "config" with the children "path", "show", "list", "get <key>" and
// "set <key> <value>"; bare `config` dumps the effective configuration.
std::unique_ptr<cmdline::Command> ConfigCmd();

// The long help of `config set`, which lists the settable keys.
std::string ConfigSetLongHelp(const std::vector<std::string>& keys);

Status ShowMain(cmdline::Command& cmd);
Status PathMain(cmdline::Command& cmd);
Status ListMain(cmdline::Command& cmd);
Status GetMain(cmdline::Command& cmd, const std::string& key);
Status SetMain(cmdline::Command& cmd, const std::string& key, const std::string& value);

}  // namespace korvel::cli::cmd::config
