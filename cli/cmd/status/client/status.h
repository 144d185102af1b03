// The tunnel status command, which the root adds as `status`.
#pragma once

#include <functional>
#include <memory>

#include "cli/internal/tunnel/client.h"
#include "lib/cmdline/command.h"
#include "lib/timefmt/timefmt.h"

namespace korvel::cli::cmd::status::client {

struct ClientStatusCmdOpts {
  bool json = false;  // --json
};

// Use "client"; the root relabels it.
std::unique_ptr<cmdline::Command> ClientStatusCmd();
Status ClientStatusMain(cmdline::Command& cmd, const ClientStatusCmdOpts& opts);

// What the command talks to and reads, replaceable for tests.
struct StatusOptions {
  tunnel::Client engine = tunnel::NewClient();
  std::function<timefmt::TimePoint()> now = [] { return std::chrono::system_clock::now(); };
};

// The account line, then the engine's state on cmd.Out(): tables, or the
// record as indented JSON with opts.json.
Status ClientStatusWith(cmdline::Command& cmd, const ClientStatusCmdOpts& opts, const StatusOptions& options);

}  // namespace korvel::cli::cmd::status::client
