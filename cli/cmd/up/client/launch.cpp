/*
 * Builds the background child's command line and environment and launches it. RunDetached makes a
 * pipe for what the child writes to standard error, gives the read end to a ChildWatch and then
 * goes one of two ways. As root it spawns the child directly; otherwise it runs sudo on a shell
 * text that carries the exports and kHandOverEnv, and learns the child's pid from the report of
 * the first copy. Both ways start the watch before Follow ties it to the child, and both drop
 * their own write ends after the spawn.
 */
#include "cli/cmd/up/client/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "cli/cmd/up/client/handover.h"
#include "lib/fsutil/stream_read.h"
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
// The report is one line; sudo and a shell add little to it.
constexpr size_t kReportMax = 4096;

}  // namespace

// Flags go by Changed, so what the user did not set is left to the child's own defaults. The
// endpoint is passed regardless, the device id only outside account mode.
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
    // The value of a boolean must sit in the same word: a changed holepunch gives "--holepunch"
    // when on and "--holepunch=false" when off.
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
  // This and the next flag go by their value instead of Changed: an empty list or false adds no
  // word.
  if (!opts.match_domains.empty()) args.insert(args.end(), {"--match-domains", Join(opts.match_domains)});
  if (opts.prefer_local_routes) args.push_back("--prefer-local-routes");
  args.insert(args.end(), positional.begin(), positional.end());
  return args;
}

// Within single quotes a shell takes everything literally but the quote itself, so that one closes
// the quoting, adds an escaped quote and reopens it: it's becomes 'it'\''s'. An empty word becomes
// '' and stays an argument.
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

// The variables travel in the text because sudo commonly resets the environment. Names are not
// quoted and must be valid shell names. With exec the program replaces the shell, so its exit
// status is the one sudo passes on.
std::string SudoShellText(const ShellExports& exports, const std::string& executable,
                          const std::vector<std::string>& args) {
  std::string text;
  for (const auto& [name, value] : exports) text += "export " + name + "=" + ShellQuote(value) + " && ";
  text += "exec " + ShellQuote(executable);
  for (const auto& arg : args) text += " " + ShellQuote(arg);
  return text;
}

// Old entries go first, so that an inherited value cannot stand beside the new one. The match
// includes the "=": setting FOO removes "FOO=1" but keeps "FOO_BAR=1".
std::vector<std::string> WithExports(std::vector<std::string> env, const ShellExports& exports) {
  std::erase_if(env, [&](const std::string& entry) {
    return std::any_of(exports.begin(), exports.end(),
                       [&](const auto& set) { return entry.starts_with(set.first + "="); });
  });
  for (const auto& [name, value] : exports) env.push_back(name + "=" + value);
  return env;
}

// Shared by the root launch and the first copy under sudo. The new session keeps the child clear
// of the launching terminal's interrupts and hangups.
Result<proc::Child> StartBackgroundChild(const std::string& executable, const std::vector<std::string>& args,
                                         std::vector<std::string> env, int err) {
  return proc::Spawn(
      proc::Command{.program = executable, .args = args, .env = std::move(env), .session = proc::Session::kNewSession},
      {.in = -1, .out = -1, .err = err});
}

// Only the wait for sudo looks at ctx. A returned watch means that the child was started and is
// followed, not that its tunnel is up.
std::expected<std::unique_ptr<ChildWatch>, LaunchFailure> RunDetached(const task::Context& ctx,
                                                                     const DetachedLaunch& launch) {
  auto failure = [](LaunchFailure::Kind kind, Error error, std::string said = "") {
    return std::unexpected(LaunchFailure{kind, std::move(error), std::move(said)});
  };
  auto pipe = [](const char* what) -> Result<std::pair<fsutil::UniqueFd, fsutil::UniqueFd>> {
    int ends[2];
    // Close-on-exec keeps stray copies of the ends out of spawned programs; a forgotten write end
    // would keep the reader from seeing the end.
    if (::pipe2(ends, O_CLOEXEC) != 0) return Fail(Wrapf(ErrnoError(errno), "failed to make a pipe for {}", what));
    return std::pair{fsutil::UniqueFd(ends[0]), fsutil::UniqueFd(ends[1])};
  };
  auto words = pipe("the child's words");
  if (!words) return failure(LaunchFailure::kStartFailed, words.error());
  auto watch = std::make_unique<ChildWatch>(std::move(words->first));
  fsutil::UniqueFd write_end = std::move(words->second);

  if (launch.as_root) {
    auto child = StartBackgroundChild(launch.executable, launch.args, WithExports(launch.env, launch.exports),
                                      write_end.get());
    if (!child) return failure(LaunchFailure::kStartFailed, child.error());
    write_end.Reset();
    // Pid and descriptor are taken out before the child is moved into Follow, since the arguments
    // of a call have no fixed order of evaluation.
    const pid_t pid = child->pid();
    fsutil::UniqueFd pidfd(::fcntl(child->pidfd(), F_DUPFD_CLOEXEC, 0));
    Status started = pidfd ? Status{} : Fail(Wrap(ErrnoError(errno), "failed to watch the background child"));
    if (started) started = watch->Start();
    if (!started) {
      (void)child->Signal(SIGTERM);
      return failure(LaunchFailure::kStartFailed, started.error());
    }
    if (Status followed = watch->Follow(pid, std::move(pidfd), std::move(*child)); !followed) {
      (void)watch->Signal(SIGTERM);
      return failure(LaunchFailure::kStartFailed, followed.error());
    }
    return watch;
  }

  // The first copy reports the child on its standard output, which sudo
  // hands on (with output logging through a pipe or terminal of its own).
  auto report = pipe("the child's report");
  if (!report) return failure(LaunchFailure::kStartFailed, report.error());
  fsutil::UniqueFd report_read = std::move(report->first);
  fsutil::UniqueFd report_write = std::move(report->second);
  ShellExports exports = launch.exports;
  // Added to a copy for the sudo way only. The first copy unsets it before it starts the child,
  // which would otherwise hand over again.
  exports.emplace_back(kHandOverEnv, "1");
  proc::Command command{.program = "sudo",
                        .args = {"sh", "-c", SudoShellText(exports, launch.executable, launch.args)},
                        .search_path = launch.search_path,
                        .env = launch.env};
  // Standard error is the words pipe, so sudo's own complaints come back through Said(); the first
  // copy passes the same descriptor on to the child.
  auto sudo = proc::Spawn(command, {.in = STDIN_FILENO, .out = report_write.get(), .err = write_end.get()});
  if (!sudo) return failure(LaunchFailure::kStartFailed, sudo.error());
  write_end.Reset();
  report_write.Reset();
  auto stop_sudo = [&] {
    (void)sudo->Signal(SIGTERM);
    (void)sudo->Wait(kSudoEndWait);
  };
  if (Status started = watch->Start(); !started) {
    stop_sudo();
    return failure(LaunchFailure::kStartFailed, started.error());
  }
  // sudo may wait for a password as long as the user takes, so only an
  // interrupt cuts the wait short.
  bool interrupted = false;
  for (;;) {
    // An empty result means sudo still runs, so an interrupt is noticed after about 100 ms.
    auto ended = sudo->Wait(std::chrono::milliseconds(100));
    if (!ended) return failure(LaunchFailure::kEndedBadly, ended.error());
    if (*ended) {
      // The first copy ends with 0 only after it has started the child and flushed the report.
      if ((*ended)->Success()) break;
      // Nothing else holds the pipe once sudo failed: its words are all there.
      (void)watch->words_ended().WaitFor(kSudoEndWait);
      return failure(LaunchFailure::kEndedBadly, MakeError((*ended)->Text()), watch->Said());
    }
    if (ctx.Done()) {
      interrupted = true;
      stop_sudo();
      break;
    }
  }
  // sudo ends after the first copy, so the report is in: read to the end,
  // which comes at once unless something the first copy left holds the pipe.
  // Even after an interrupt: a child that was started is the caller's to stop.
  auto out = fsutil::ReadToEnd(task::Context::Background().WithTimeout(kSudoEndWait), report_read.get(), kReportMax);
  const std::optional<ChildReport> child = out ? ParseChildReport(*out) : std::nullopt;
  // The interrupt only chooses the error here: with a report in hand the caller still gets the
  // watch.
  if (!child) {
    return failure(LaunchFailure::kEndedBadly,
                   interrupted ? ctx.ErrOrCancelled() : MakeError("the background child was started but not reported"),
                   watch->Said());
  }
  auto pidfd = OpenReportedChild(*child);
  if (!pidfd) return failure(LaunchFailure::kEndedBadly, Wrap(pidfd.error(), "failed to watch the background child"));
  // The first copy spawned this child, so there is no Child object to hand over, only the pid and
  // its descriptor.
  if (Status followed = watch->Follow(child->pid, std::move(*pidfd)); !followed) {
    return failure(LaunchFailure::kStartFailed, followed.error());
  }
  return watch;
}

}  // namespace korvel::cli::cmd::up::client
