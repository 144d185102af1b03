/*
 * Builds the `auth` command tree; the handlers only forward to LogoutMain and StatusMain, which do
 * the work.
 */
#include "cli/cmd/auth/auth.h"

namespace korvel::cli::cmd::auth {

using cmdline::Command;

std::unique_ptr<Command> AuthCommand() {
  auto auth = std::make_unique<Command>("auth");
  auth->SetShort("身份认证与会话管理");
  auth->SetLong("管理 Korvel 身份认证凭据与登录会话");

  auth->AddCommand(LoginCmd());

  auto logout = std::make_unique<Command>("logout");
  logout->SetShort("退出当前 Korvel 账号与会话");
  logout->SetLong("退出当前已认证的 Korvel 用户门户会话并清理本地凭据");
  logout->SetRun([](Command& cmd, const std::vector<std::string>&) { return LogoutMain(cmd); });
  // The group takes ownership and leaves logout null, so its texts and handler must be set before
  // this call.
  auth->AddCommand(std::move(logout));

  auto status = std::make_unique<Command>("status");
  status->SetAliases({"whoami"});
  status->SetShort("检查当前账号登录状态");
  status->SetLong("检查当前是否已登录并查看详细账号信息");
  status->SetRun([](Command& cmd, const std::vector<std::string>&) { return StatusMain(cmd); });
  auth->AddCommand(std::move(status));
  return auth;
}

}  // namespace korvel::cli::cmd::auth
