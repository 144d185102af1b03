// The commands that the root builds itself or takes from another package
// under a name and help texts of its own.
#include "cli/cmd/auth/auth.h"
#include "cli/cmd/down/client/down.h"
#include "cli/cmd/logs/client/logs.h"
#include "cli/cmd/root/tree.h"
#include "cli/cmd/status/client/status.h"
#include "cli/cmd/up/client/up.h"
#include "cli/cmd/version/version.h"

namespace korvel::cli::cmd {

using cmdline::Command;

namespace {

// Builds six of the root's commands, each returned unattached and owned by the caller. `up`,
// `logs` and `status` come ready-made from their client packages and pass through Relabel, which
// overwrites only the use line and the two help texts and hands the same object back. `down`,
// `version` and `logout` are put together on the spot, with a run function that forwards to the
// package's main function and ignores the positional arguments.
std::unique_ptr<Command> Relabel(std::unique_ptr<Command> cmd, std::string use, std::string short_help,
                                 std::string long_help) {
  cmd->SetUse(std::move(use));
  cmd->SetShort(std::move(short_help));
  cmd->SetLong(std::move(long_help));
  return cmd;
}

}  // namespace

std::unique_ptr<Command> UpCmd() {
  return Relabel(up::client::ClientUpCmd(), "up", "建立并启动零信任网络连接",
                 "建立并启动与 Korvel 网络的零信任加密连接。");
}

std::unique_ptr<Command> LogsCmd() {
  return Relabel(logs::client::ClientLogsCmd(), "logs", "查看客户端运行日志",
                 "查看客户端运行日志。使用 -f 参数可实时跟踪输出日志。");
}

std::unique_ptr<Command> StatusCmd() {
  return Relabel(status::client::ClientStatusCmd(), "status", "查看网络连接与守护进程状态",
                 "展示当前网络客户端连接状态及对端节点信息。");
}

std::unique_ptr<Command> DownCmd() {
  auto down = std::make_unique<Command>("down");
  down->SetShort("断开零信任网络连接");
  down->SetLong("断开与 Korvel 零信任网络的连接并恢复本地系统网络路由。");
  // The local variable `down` does not hide the namespace here: a name before :: is looked up
  // among namespaces and types only. The same holds for `version` below.
  down->SetRun([](Command& cmd, const std::vector<std::string>&) { return down::client::ClientDownMain(cmd); });
  return down;
}

std::unique_ptr<Command> VersionCmd() {
  auto version = std::make_unique<Command>("version");
  version->SetShort("查看版本信息");
  version->SetLong("输出当前 CLI 版本号并检查新版本更新");
  version->SetRun([](Command& cmd, const std::vector<std::string>&) { return version::VersionMain(cmd); });
  return version;
}

std::unique_ptr<Command> LogoutCmd() {
  auto logout = std::make_unique<Command>("logout");
  logout->SetShort("退出当前 Korvel 账号与会话");
  logout->SetLong("退出当前已认证的 Korvel 用户门户会话并清理本地凭据");
  logout->SetRun([](Command& cmd, const std::vector<std::string>&) { return auth::LogoutMain(cmd); });
  return logout;
}

}  // namespace korvel::cli::cmd
