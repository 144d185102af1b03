/*
 * Builds the log viewing command and picks one of three ways to show the configured log file:
 * following it, copying it whole, or printing its last lines. Flag values land in a shared options
 * object that the run callback reads later.
 */
#include "cli/cmd/logs/client/logs.h"

#include "cli/cmd/logs/client/log_file.h"
#include "cli/internal/config/context.h"
#include "cli/internal/logger/logger.h"

namespace korvel::cli::cmd::logs::client {

using cmdline::Command;

std::unique_ptr<Command> ClientLogsCmd() {
  auto opts = std::make_shared<ClientLogsCmdOpts>();
  auto logs = std::make_unique<Command>("client");
  // The flags below hold raw pointers into opts, so it has to live as long as the command.
  logs->KeepAlive(opts);
  logs->SetShort("查看客户端运行日志");
  logs->SetLong("查看客户端运行日志。使用 -f 参数可实时跟踪输出日志。");
  logs->Flags().BoolVar(&opts->follow, "follow", 'f', false, "Follow log output (like tail -f)");
  logs->Flags().IntVar(&opts->lines, "lines", 'n', 0,
                       "Number of lines to show (0 = all lines, only used with -f to show lines before following)");
  logs->SetRun([opts](Command& cmd, const std::vector<std::string>&) { return ClientLogsMain(cmd, *opts); });
  return logs;
}

Status ClientLogsMain(Command& cmd, const ClientLogsCmdOpts& opts) { return ClientLogsWith(cmd, opts, {}); }

Status ClientLogsWith(Command& cmd, const ClientLogsCmdOpts& opts, const FollowOptions& follow) {
  const std::string& path = config::ConfigFromContext(cmd.Context())->log_file;
  const task::Context& ctx = cmd.Context().Task();
  Status st;
  // Following takes precedence and gets the line count as it is; otherwise zero or a negative
  // count means the whole file.
  if (opts.follow) {
    st = WatchLogFile(path, opts.lines, cmd.Out(), ctx, follow);
  } else if (opts.lines <= 0) {
    st = PrintLogFile(ctx, path, cmd.Out());
  } else {
    st = PrintLastLines(ctx, path, opts.lines, cmd.Out());
  }
  // The status is also returned, so the caller still sees the failure after it is logged.
  if (!st) logger::Error("Error: {}", st.error().What());
  return st;
}

}  // namespace korvel::cli::cmd::logs::client
