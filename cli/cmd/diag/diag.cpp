#include "cli/cmd/diag/diag.h"

#include "cli/cmd/notimplemented/not_implemented.h"

namespace korvel::cli::cmd::diag {

using cmdline::Command;

std::unique_ptr<Command> DiagCmd() {
  auto opts = std::make_shared<DiagCmdOpts>();
  auto diag = std::make_unique<Command>("diag");
  diag->KeepAlive(opts);
  diag->SetShort("执行网络链路与连通性健康自检");
  diag->SetLong("对本地互联网、控制面网关、虚拟网卡接口、对端中继与专网 DNS 进行多维度诊断体检");
  diag->Flags().BoolVar(&opts->json, "json", 0, false, "以原始 JSON 格式输出诊断结果");
  diag->SetRun([opts](Command& cmd, const std::vector<std::string>&) { return DiagMain(cmd, *opts); });
  return diag;
}

// Placeholder until the diagnostics report is built.
Status DiagMain(Command&, const DiagCmdOpts&) { return notimplemented::NotImplementedYet(); }

}  // namespace korvel::cli::cmd::diag
