/*
 * Builds the client status command and runs it: the account line, a probe of the engine, then the
 * engine's record as tables or JSON. The command's handler goes through ClientStatusMain, which
 * passes default options on to ClientStatusWith, where the work is done. Another engine or clock
 * can be handed in there.
 */
#include "cli/cmd/status/client/status.h"

#include "cli/cmd/status/client/status_table.h"
#include "cli/internal/config/accounts.h"
#include "cli/internal/logger/logger.h"
#include "cli/internal/utils/display.h"
#include "lib/json/json.h"

namespace korvel::cli::cmd::status::client {

using cmdline::Command;

namespace {

void PrintAccountLine(const Command& cmd) {
  auto account = config::AccountStoreFromContext(cmd.Context())->ActiveAccount();
  if (account) {
    logger::Info("账号: {}", utils::AccountDisplayNameWithHost(*account));
  } else {
    logger::Info("账号: 未登录 (可运行 'korvel login' 登录)");
  }
}

// The control client's view of the record: members it does not know are gone.
void PrintJSON(std::ostream& out, const tunnel::StatusResponse& status) {
  out << json::DumpIndented(tunnel::ToJson(status)) << "\n" << std::flush;
}

}  // namespace

std::unique_ptr<Command> ClientStatusCmd() {
  auto opts = std::make_shared<ClientStatusCmdOpts>();
  auto status = std::make_unique<Command>("client");
  // BoolVar below gets a bare pointer into opts, so opts has to live as long as the command that
  // parses the flag.
  status->KeepAlive(opts);
  status->SetShort("查看客户端连接状态");
  status->SetLong("展示客户端连接状态及对端节点信息。");
  status->Flags().BoolVar(&opts->json, "json", 0, false, "Print raw JSON response");
  status->SetRun([opts](Command& cmd, const std::vector<std::string>&) { return ClientStatusMain(cmd, *opts); });
  return status;
}

Status ClientStatusMain(Command& cmd, const ClientStatusCmdOpts& opts) { return ClientStatusWith(cmd, opts, {}); }

Status ClientStatusWith(Command& cmd, const ClientStatusCmdOpts& opts, const StatusOptions& options) {
  PrintAccountLine(cmd);
  const task::Context& ctx = cmd.Context().Task();
  if (!options.engine.IsRunning(&ctx)) {
    logger::Info("隧道: 未建立网络连接 (可运行 'sudo korvel up' 建立连接)");
    // A script reading the JSON gets none: it learns so from the status, as
    // from route --json and diag --json.
    if (opts.json) return Failf("no client is currently running");
    // In the table form a stopped engine is an answer and not an error, so the command succeeds.
    return {};
  }
  // The engine can stop after the probe above, so this call needs its own error path.
  auto status = options.engine.GetStatus(&ctx);
  if (!status) {
    logger::Error("Error: {}", status.error().What());
    return Fail(status.error());
  }
  if (opts.json) {
    PrintJSON(cmd.Out(), *status);
  } else {
    // The clock is read once, after the fetch, so the ages in all rows count from the same
    // instant.
    PrintStatusTable(cmd.Out(), *status, options.now());
  }
  return {};
}

}  // namespace korvel::cli::cmd::status::client
