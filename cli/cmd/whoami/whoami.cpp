/*
 * Builds the `whoami` command, whose run handler passes the command to auth::StatusMain and
 * returns its result, so both give one status report.
 */
#include "cli/cmd/whoami/whoami.h"

#include "cli/cmd/auth/auth.h"

namespace korvel::cli::cmd::whoami {

using cmdline::Command;

std::unique_ptr<Command> WhoamiCmd() {
  auto whoami = std::make_unique<Command>("whoami");
  whoami->SetShort("查看当前登录的用户与账号身份信息");
  whoami->SetLong("查看当前登录的 Korvel 用户身份、邮箱与认证门户信息。");
  whoami->SetRun([](Command& cmd, const std::vector<std::string>&) { return auth::StatusMain(cmd); });
  return whoami;
}

}  // namespace korvel::cli::cmd::whoami
