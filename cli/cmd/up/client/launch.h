// The detached launch: the background child's command line, and starting it
// in a session of its own (through sudo when not root) with a watch on its
// end.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/cmd/up/client/child_watch.h"
#include "cli/cmd/up/client/up.h"
#include "lib/cmdline/flag.h"
#include "lib/errors/errors.h"
#include "lib/proc/proc.h"
#include "lib/task/context.h"

namespace korvel::cli::cmd::up::client {

// The child's arguments: "up client", in explicit mode "--id" (never the
// secret), "--endpoint", the flags given on the command line, the match
// domains and prefer-local-routes whenever set (also from the
// configuration), then the positional arguments.
std::vector<std::string> ChildArguments(const cmdline::FlagSet& flags, const ClientUpCmdOpts& opts,
                                        const std::string& endpoint, const std::string& device_id,
                                        bool account_mode, const std::vector<std::string>& positional);

// One word in single quotes for the POSIX shell; a single quote inside
// becomes '\''. The shell passes it on unchanged whatever it holds.
std::string ShellQuote(std::string_view word);

using ShellExports = std::vector<std::pair<std::string, std::string>>;

// "export NAME='value' && ... && exec 'executable' 'arg' ...": what sudo's sh
// runs, since sudo keeps few of our variables.
std::string SudoShellText(const ShellExports& exports, const std::string& executable,
                          const std::vector<std::string>& args);

// env ("NAME=value" entries) with every variable of exports set to its value.
std::vector<std::string> WithExports(std::vector<std::string> env, const ShellExports& exports);

// Starts the background child in a session of its own (no terminal, none of
// our group's signals), with the null device as its standard input and
// output and err as its standard error.
Result<proc::Child> StartBackgroundChild(const std::string& executable, const std::vector<std::string>& args,
                                         std::vector<std::string> env, int err);

struct DetachedLaunch {
  std::string executable;
  std::vector<std::string> args;  // the child's
  ShellExports exports;           // set for the child, over ours
  bool as_root = true;
  std::string search_path = std::string(proc::kTrustedSearchPath);  // where sudo is found
  std::vector<std::string> env;  // ours
};

// Why the launch failed: kStartFailed when the child, or sudo, could not be
// started, kEndedBadly when sudo ended unsuccessfully (refused, or
// interrupted), with the cause in `error` and what sudo wrote on its
// standard error in `said`.
struct LaunchFailure {
  enum Kind { kStartFailed, kEndedBadly } kind;
  Error error;
  std::string said;
};

// Starts the child with a pipe as its standard error, whose reading end the
// returned watch reads, and with a watch on the child itself. Root starts the
// child itself and holds it. Otherwise sudo runs sh, which exports the
// variables and runs a first copy of the program with kHandOverEnv set; that
// copy starts the child proper, reports it on its standard output (a pipe of
// ours) and ends, and the child is then watched by its pidfd. sudo gets our
// standard input for its password prompt, and the wait for it ends with it
// or with ctx; a child started before ctx ended is still returned, for the
// caller to stop.
std::expected<std::unique_ptr<ChildWatch>, LaunchFailure> RunDetached(const task::Context& ctx,
                                                                     const DetachedLaunch& launch);

}  // namespace korvel::cli::cmd::up::client
