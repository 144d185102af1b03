#include "cli/cmd/up/client/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "cli/cmd/up/client/handover.h"
#include "lib/text/duration.h"

namespace korvel::cli::cmd::up::client {

namespace {

std::string Join(const std::vector<std::string>& list) {
  std::string joined;
  for (size_t i = 0; i < list.size(); ++i) joined += (i == 0 ? "" : ",") + list[i];
  return joined;
}

// How long a sudo that ignores our SIGTERM after an interrupt may take.
constexpr std::chrono::seconds kSudoEndWait{5};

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

std::string SudoShellText(const ShellExports& exports, const std::string& executable,
                          const std::vector<std::string>& args) {
  std::string text;
  for (const auto& [name, value] : exports) text += "export " + name + "=" + ShellQuote(value) + " && ";
  text += "exec " + ShellQuote(executable);
  for (const auto& arg : args) text += " " + ShellQuote(arg);
  return text;
}

std::vector<std::string> WithExports(std::vector<std::string> env, const ShellExports& exports) {
  std::erase_if(env, [&](const std::string& entry) {
    return std::any_of(exports.begin(), exports.end(),
                       [&](const auto& set) { return entry.starts_with(set.first + "="); });
  });
  for (const auto& [name, value] : exports) env.push_back(name + "=" + value);
  return env;
}

Result<proc::Child> StartBackgroundChild(const std::string& executable, const std::vector<std::string>& args,
                                         std::vector<std::string> env, int err) {
  return proc::Spawn(
      proc::Command{.program = executable, .args = args, .env = std::move(env), .session = proc::Session::kNewSession},
      {.in = -1, .out = -1, .err = err});
}

std::expected<std::unique_ptr<ChildWatch>, LaunchFailure> RunDetached(const task::Context& ctx,
                                                                     const DetachedLaunch& launch) {
  auto failure = [](LaunchFailure::Kind kind, Error error, std::string said = "") {
    return std::unexpected(LaunchFailure{kind, std::move(error), std::move(said)});
  };
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return failure(LaunchFailure::kStartFailed, Wrap(ErrnoError(errno), "failed to make a pipe"));
  }
  fsutil::UniqueFd read_end(ends[0]);
  fsutil::UniqueFd write_end(ends[1]);
  auto watch = std::make_unique<ChildWatch>(std::move(read_end));

  if (launch.as_root) {
    auto child = StartBackgroundChild(launch.executable, launch.args, WithExports(launch.env, launch.exports),
                                      write_end.get());
    if (!child) return failure(LaunchFailure::kStartFailed, child.error());
    write_end.Reset();
    if (Status started = watch->Start(); !started) return failure(LaunchFailure::kStartFailed, started.error());
    return watch;
  }

  ShellExports exports = launch.exports;
  exports.emplace_back(kHandOverEnv, "1");
  proc::Command command{.program = "sudo",
                        .args = {"sh", "-c", SudoShellText(exports, launch.executable, launch.args)},
                        .search_path = launch.search_path,
                        .env = launch.env};
  auto sudo = proc::Spawn(command, {.in = STDIN_FILENO, .out = -1, .err = write_end.get()});
  if (!sudo) return failure(LaunchFailure::kStartFailed, sudo.error());
  write_end.Reset();
  if (Status started = watch->Start(); !started) {
    (void)sudo->Signal(SIGTERM);
    (void)sudo->Wait(kSudoEndWait);
    return failure(LaunchFailure::kStartFailed, started.error());
  }
  // sudo may wait for a password as long as the user takes, so only an
  // interrupt cuts the wait short.
  for (;;) {
    auto ended = sudo->Wait(std::chrono::milliseconds(100));
    if (!ended) return failure(LaunchFailure::kEndedBadly, ended.error());
    if (*ended) {
      if ((*ended)->Success()) return watch;
      // Nothing else holds the pipe once sudo failed: its words are all there.
      (void)watch->ended().WaitFor(kSudoEndWait);
      return failure(LaunchFailure::kEndedBadly, MakeError((*ended)->Text()), watch->Said());
    }
    if (ctx.Done()) {
      (void)sudo->Signal(SIGTERM);
      (void)sudo->Wait(kSudoEndWait);
      return failure(LaunchFailure::kEndedBadly, ctx.ErrOrCancelled(), watch->Said());
    }
  }
}

}  // namespace korvel::cli::cmd::up::client
