// `route`: the routing policy of the running engine.
#pragma once

#include <memory>

#include "lib/cmdline/command.h"

namespace korvel::cli::cmd::route {

struct RouteCmdOpts {
  bool json = false;  // --json
};

std::unique_ptr<cmdline::Command> RouteCmd();
Status RouteMain(cmdline::Command& cmd, const RouteCmdOpts& opts);

}  // namespace korvel::cli::cmd::route
