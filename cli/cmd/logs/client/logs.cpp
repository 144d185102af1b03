#include "cli/cmd/logs/client/logs.h"

#include "cli/cmd/notimplemented/not_implemented.h"

namespace korvel::cli::cmd::logs::client {

using cmdline::Command;

std::unique_ptr<Command> ClientLogsCmd() {
  auto opts = std::make_shared<ClientLogsCmdOpts>();
  auto logs = std::make_unique<Command>("client");
  logs->KeepAlive(opts);
  logs->SetShort("查看客户端运行日志");
  logs->SetLong("查看客户端运行日志。使用 -f 参数可实时跟踪输出日志。");
  logs->Flags().BoolVar(&opts->follow, "follow", 'f', false, "Follow log output (like tail -f)");
  logs->Flags().IntVar(&opts->lines, "lines", 'n', 0,
                       "Number of lines to show (0 = all lines, only used with -f to show lines before following)");
  logs->SetRun([opts](Command& cmd, const std::vector<std::string>&) { return ClientLogsMain(cmd, *opts); });
  return logs;
}

// Placeholder until the log viewer is built.
Status ClientLogsMain(Command&, const ClientLogsCmdOpts&) { return notimplemented::NotImplementedYet(); }

}  // namespace korvel::cli::cmd::logs::client
