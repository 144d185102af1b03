// `update`: replaces the program with the latest release.
#pragma once

#include <memory>
#include <string_view>

#include "lib/cmdline/command.h"

namespace korvel::cli::cmd::update {

// The release server, named in the help (a build setting).
inline constexpr std::string_view kReleaseServerHost = "releases.korvel.io";

struct UpdateCmdOpts {
  bool force = false;  // --force
  bool check = false;  // --check
};

std::unique_ptr<cmdline::Command> UpdateCmd();
Status RunUpdate(cmdline::Command& cmd, const UpdateCmdOpts& opts);

}  // namespace korvel::cli::cmd::update
