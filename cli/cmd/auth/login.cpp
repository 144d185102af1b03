#include "cli/cmd/auth/auth.h"
#include "cli/cmd/notimplemented/not_implemented.h"

namespace korvel::cli::cmd::auth {

using cmdline::Command;

std::unique_ptr<Command> LoginCmd() {
  auto opts = std::make_shared<LoginCmdOpts>();
  auto login = std::make_unique<Command>("login [entry-url]");
  login->KeepAlive(opts);
  login->SetShort("登录到 Korvel 用户门户");
  login->SetLong("连接到您的私有化 Korvel 零信任访问控制网关，完成工作站设备接入授权。");
  login->SetArgs(cmdline::MaximumNArgs(1));
  login->Flags().StringVar(&opts->endpoint, "endpoint", 'e', "",
                           "Korvel 用户门户访问地址 (例如: https://portal.example.com 或 http://192.168.1.10:3000)");
  login->Flags().StringVar(&opts->token, "token", 0, "",
                           "直接使用个人访问凭据 (Token) 静默登录 (用于无桌面服务器/CI环境)");
  login->SetRun([opts](Command& cmd, const std::vector<std::string>& args) {
    if (!args.empty()) opts->endpoint = args[0];
    return LoginMain(cmd, *opts);
  });
  return login;
}

// Placeholder until the browser and token logins are built.
Status LoginMain(Command&, const LoginCmdOpts&) { return notimplemented::NotImplementedYet(); }

}  // namespace korvel::cli::cmd::auth
