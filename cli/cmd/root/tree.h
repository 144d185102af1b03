// The pieces of the root command that live in files of their own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/cmdline/command.h"

namespace korvel::cli::cmd {

// The root's own help command, "help [command]".
std::unique_ptr<cmdline::Command> HelpCmd();

// The commands the root builds or relabels itself.
std::unique_ptr<cmdline::Command> UpCmd();
std::unique_ptr<cmdline::Command> DownCmd();
std::unique_ptr<cmdline::Command> LogsCmd();
std::unique_ptr<cmdline::Command> StatusCmd();
std::unique_ptr<cmdline::Command> VersionCmd();
std::unique_ptr<cmdline::Command> LogoutCmd();

// The shared pre-run of every command that runs.
Status MainCommandPreRun(cmdline::Command& cmd, const std::vector<std::string>& args);

}  // namespace korvel::cli::cmd
