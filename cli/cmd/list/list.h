// `list`: the private resources and applications the active account may reach.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/cmdline/command.h"

namespace korvel::cli::cmd::list {

// The settings behind the flags of the resources listing.
struct ListOpts {
  std::vector<std::string> labels;  // --label patterns
  bool details = false;             // --details and --with-labels
};

// "list" (alias "ls") with the children "resources" and "apps"; `list` runs
// the resources listing and carries the very same flags.
std::unique_ptr<cmdline::Command> ListCmd();

Status ResourcesMain(cmdline::Command& cmd, const ListOpts& opts);
Status AppsMain(cmdline::Command& cmd);

}  // namespace korvel::cli::cmd::list
