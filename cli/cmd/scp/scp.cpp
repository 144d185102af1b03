#include "cli/cmd/scp/scp.h"

#include "cli/cmd/notimplemented/not_implemented.h"

namespace korvel::cli::cmd::scp {

using cmdline::Command;

std::unique_ptr<Command> SCPCmd() {
  auto opts = std::make_shared<SCPCmdOpts>();
  auto scp = std::make_unique<Command>("scp [flags] <source> <destination>");
  scp->KeepAlive(opts);
  scp->SetShort("通过即时 SSH 证书进行安全文件拷贝 (SCP)");
  scp->SetLong(
      "在终端中运行 scp(1)。自动生成密钥对并申请即时临时签名，随后调起系统 OpenSSH scp 客户端安全传输文件。\n\n"
      "在远程操作数中使用资源别名或标识作为主机名，用法与常规 scp 完全一致。\n"
      "资源别名会自动透明解析为对应的连接主机名。\n"
      "示例:\n"
      "  korvel scp ./local-file my-server:/remote/path\n"
      "  korvel scp my-server:/var/log/syslog ./syslog\n"
      "  korvel scp -r ./dir my-server:~/\n\n"
      "可通过设置环境变量 KORVEL_SCP_BINARY 为 scp(1) 的绝对路径，以覆盖系统 PATH 查找。");
  scp->SetAcceptUnknownFlags(true);
  scp->Flags().IntVar(&opts->port, "port", 'p', 0, "Remote SCP/SSH port (default: 22)");
  scp->SetRun([opts](Command& cmd, const std::vector<std::string>& args) { return SCPMain(cmd, *opts, args); });
  return scp;
}

// Placeholder until the copy flow is built (with its pre-run).
Status SCPMain(Command&, SCPCmdOpts&, const std::vector<std::string>&) { return notimplemented::NotImplementedYet(); }

}  // namespace korvel::cli::cmd::scp
