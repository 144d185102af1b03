// `route`: the routing policy of the running engine.
#pragma once

#include <memory>
#include <ostream>

#include "cli/internal/tunnel/client.h"
#include "lib/cmdline/command.h"
#include "lib/term/style.h"

namespace korvel::cli::cmd::route {

struct RouteCmdOpts {
  bool json = false;  // --json
};

std::unique_ptr<cmdline::Command> RouteCmd();
Status RouteMain(cmdline::Command& cmd, const RouteCmdOpts& opts);

// What the command talks to and how it colours, replaceable for tests.
struct RouteOptions {
  tunnel::Client engine = tunnel::NewClient();
  term::ColorMode colors = term::DetectColorMode(1);
};

Status RouteWith(cmdline::Command& cmd, const RouteCmdOpts& opts, const RouteOptions& options);

// The report as text, on out.
void PrintRoutingRules(std::ostream& out, const tunnel::RoutingRulesReport& report, term::ColorMode colors);

}  // namespace korvel::cli::cmd::route
