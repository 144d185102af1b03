#include "cli/cmd/update/update.h"

#include "cli/cmd/notimplemented/not_implemented.h"

namespace korvel::cli::cmd::update {

using cmdline::Command;

std::unique_ptr<Command> UpdateCmd() {
  auto opts = std::make_shared<UpdateCmdOpts>();
  auto update = std::make_unique<Command>("update");
  update->KeepAlive(opts);
  update->SetShort("更新 Korvel CLI 至最新版本");
  update->SetLong("自动从官方分发服务 (" + std::string(kReleaseServerHost) +
                  ") 检测、下载并原地安全升级 Korvel CLI 二进制文件。");
  update->Flags().BoolVar(&opts->force, "force", 'f', false, "即使已是最新版本也强制重新下载覆盖安装");
  update->Flags().BoolVar(&opts->check, "check", 'c', false, "仅检查是否有新版本，不执行实际升级操作");
  update->SetRun([opts](Command& cmd, const std::vector<std::string>&) { return RunUpdate(cmd, *opts); });
  return update;
}

// Placeholder until the self-update is built.
Status RunUpdate(Command&, const UpdateCmdOpts&) { return notimplemented::NotImplementedYet(); }

}  // namespace korvel::cli::cmd::update
