// The detached launch: the background child's command line, the shell text
// that starts it with nohup in the background, and running that text with
// sh (through sudo when not root).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// "export NAME='value' && ... && nohup 'executable' 'arg' ... > /dev/null 2>&1 &".
std::string BackgroundShellText(const ShellExports& exports, const std::string& executable,
                                const std::vector<std::string>& args);

struct DetachedLaunch {
  std::string shell_text;
  // Root runs sh itself, detached in a session of its own with no terminal;
  // otherwise sudo runs it, with our standard input and error for its
  // password prompt.
  bool as_root = true;
  std::string search_path = std::string(proc::kTrustedSearchPath);
  std::vector<std::string> env;  // for sh or sudo; sudo keeps what its policy allows
};

// Runs sh or sudo and waits for the shell, which ends once the child is in
// the background. The error says which step failed:
// kStartFailed when sh or sudo could not be started, kEndedBadly when it
// ended unsuccessfully (a refused sudo), with the cause in `error`.
struct LaunchFailure {
  enum Kind { kStartFailed, kEndedBadly } kind;
  Error error;
};
std::optional<LaunchFailure> RunDetached(const task::Context& ctx, const DetachedLaunch& launch);

}  // namespace korvel::cli::cmd::up::client
