#include "cli/cmd/status/client/status.h"

#include "cli/cmd/notimplemented/not_implemented.h"

namespace korvel::cli::cmd::status::client {

using cmdline::Command;

std::unique_ptr<Command> ClientStatusCmd() {
  auto opts = std::make_shared<ClientStatusCmdOpts>();
  auto status = std::make_unique<Command>("client");
  status->KeepAlive(opts);
  status->SetShort("查看客户端连接状态");
  status->SetLong("展示客户端连接状态及对端节点信息。");
  status->Flags().BoolVar(&opts->json, "json", 0, false, "Print raw JSON response");
  status->SetRun([opts](Command& cmd, const std::vector<std::string>&) { return ClientStatusMain(cmd, *opts); });
  return status;
}

// Placeholder until the status view is built.
Status ClientStatusMain(Command&, const ClientStatusCmdOpts&) { return notimplemented::NotImplementedYet(); }

}  // namespace korvel::cli::cmd::status::client
