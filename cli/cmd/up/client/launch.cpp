#include "cli/cmd/up/client/launch.h"

#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include "lib/text/duration.h"

namespace korvel::cli::cmd::up::client {

namespace {

std::string Join(const std::vector<std::string>& list) {
  std::string joined;
  for (size_t i = 0; i < list.size(); ++i) joined += (i == 0 ? "" : ",") + list[i];
  return joined;
}

// How long a shell that ignores our SIGTERM after an interrupt may take.
constexpr std::chrono::seconds kInterruptedShellWait{5};

}  // namespace

std::vector<std::string> ChildArguments(const cmdline::FlagSet& flags, const ClientUpCmdOpts& opts,
                                        const std::string& endpoint, const std::string& device_id,
                                        bool account_mode, const std::vector<std::string>& positional) {
  std::vector<std::string> args = {"up", "client"};
  if (!account_mode) args.insert(args.end(), {"--id", device_id});
  args.insert(args.end(), {"--endpoint", endpoint});
  auto value = [&](std::string_view flag, std::string text) {
    if (flags.Changed(flag)) args.insert(args.end(), {"--" + std::string(flag), std::move(text)});
  };
  auto boolean = [&](std::string_view flag, bool on) {
    if (flags.Changed(flag)) args.push_back("--" + std::string(flag) + (on ? "" : "=false"));
  };
  value("mtu", std::to_string(opts.mtu));
  value("netstack-dns", opts.dns);
  value("interface-name", opts.interface_name);
  value("log-level", opts.log_level);
  value("http-addr", opts.http_addr);
  value("ping-interval", text::FormatDuration(opts.ping_interval));
  value("ping-timeout", text::FormatDuration(opts.ping_timeout));
  boolean("holepunch", opts.holepunch);
  value("tls-client-cert", opts.tls_client_cert);
  boolean("override-dns", opts.override_dns);
  boolean("tunnel-dns", opts.tunnel_dns);
  value("upstream-dns", Join(opts.upstream_dns));
  if (!opts.match_domains.empty()) args.insert(args.end(), {"--match-domains", Join(opts.match_domains)});
  if (opts.prefer_local_routes) args.push_back("--prefer-local-routes");
  args.insert(args.end(), positional.begin(), positional.end());
  return args;
}

std::string ShellQuote(std::string_view word) {
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string BackgroundShellText(const ShellExports& exports, const std::string& executable,
                                const std::vector<std::string>& args) {
  std::string text;
  for (const auto& [name, value] : exports) text += "export " + name + "=" + ShellQuote(value) + " && ";
  text += "nohup " + ShellQuote(executable);
  for (const auto& arg : args) text += " " + ShellQuote(arg);
  return text + " > /dev/null 2>&1 &";
}

std::optional<LaunchFailure> RunDetached(const task::Context& ctx, const DetachedLaunch& launch) {
  proc::Command command;
  proc::StdioFds stdio;
  if (launch.as_root) {
    command.program = "sh";
    command.args = {"-c", launch.shell_text};
    command.session = proc::Session::kNewSession;
  } else {
    command.program = "sudo";
    command.args = {"sh", "-c", launch.shell_text};
    stdio = {.in = STDIN_FILENO, .out = -1, .err = STDERR_FILENO};
  }
  command.search_path = launch.search_path;
  command.env = launch.env;
  auto child = proc::Spawn(command, stdio);
  if (!child) return LaunchFailure{LaunchFailure::kStartFailed, child.error()};

  // The shell ends at once; sudo may wait for a password as long as the user
  // takes, so only an interrupt cuts the wait short.
  for (;;) {
    auto ended = child->Wait(std::chrono::milliseconds(100));
    if (!ended) return LaunchFailure{LaunchFailure::kEndedBadly, ended.error()};
    if (*ended) {
      if ((*ended)->Success()) return std::nullopt;
      return LaunchFailure{LaunchFailure::kEndedBadly, MakeError((*ended)->Text())};
    }
    if (ctx.Done()) {
      (void)child->Signal(SIGTERM);
      (void)child->Wait(kInterruptedShellWait);
      return LaunchFailure{LaunchFailure::kEndedBadly, ctx.ErrOrCancelled()};
    }
  }
}

}  // namespace korvel::cli::cmd::up::client
