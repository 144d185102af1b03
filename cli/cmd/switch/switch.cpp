#include "cli/cmd/switch/switch.h"

#include "cli/cmd/notimplemented/not_implemented.h"

namespace korvel::cli::cmd::switchcmd {

using cmdline::Command;

std::unique_ptr<Command> SwitchCmd() {
  auto opts = std::make_shared<SwitchCmdOpts>();
  auto sw = std::make_unique<Command>("switch");
  sw->KeepAlive(opts);
  sw->SetShort("切换当前活跃账号");
  sw->SetLong("列出已登录的所有账号并交互式选择切换当前活跃账号。");
  sw->Flags().StringVar(&opts->account, "account", 'a', "", "指定切换的目标账号邮箱");
  sw->Flags().StringVar(&opts->host, "host", 0, "", "目标账号所属的 Korvel 门户主机地址");
  sw->SetRun([opts](Command& cmd, const std::vector<std::string>&) { return SwitchMain(cmd, *opts); });
  return sw;
}

// Placeholder until account switching is built (with the completions of
// --account and --host from the account store).
Status SwitchMain(Command&, const SwitchCmdOpts&) { return notimplemented::NotImplementedYet(); }

}  // namespace korvel::cli::cmd::switchcmd
