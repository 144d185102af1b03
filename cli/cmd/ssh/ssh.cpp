#include "cli/cmd/ssh/ssh.h"

#include "cli/cmd/notimplemented/not_implemented.h"

namespace korvel::cli::cmd::ssh {

using cmdline::Command;

namespace {

std::unique_ptr<Command> SignCmd() {
  auto opts = std::make_shared<SignCmdOpts>();
  auto sign = std::make_unique<Command>("sign <resource-id>");
  sign->KeepAlive(opts);
  sign->SetShort("生成并签署 SSH 密钥并保存到本地文件");
  sign->SetLong("生成密钥对，对公钥进行临时签名，并将私钥和证书写入本地文件供系统 SSH 使用。");
  sign->SetArgs(cmdline::ExactArgs(1));
  sign->Flags().StringVar(&opts->key_file, "key-file", 0, "", "Path to write the private key (required)");
  sign->Flags().StringVar(&opts->cert_file, "cert-file", 0, "",
                          "Path to write the certificate (default: <key-file>-cert.pub)");
  sign->SetRun([opts](Command& cmd, const std::vector<std::string>& args) { return SignMain(cmd, *opts, args); });
  return sign;
}

}  // namespace

std::unique_ptr<Command> SSHCmd() {
  auto opts = std::make_shared<SSHCmdOpts>();
  auto ssh = std::make_unique<Command>("ssh [flags] <resource> [-- [command...]]");
  ssh->KeepAlive(opts);
  ssh->SetShort("启动交互式 SSH 终端会话");
  ssh->SetLong(
      "在终端中启动交互式 SSH 会话。自动生成密钥对并申请即时临时签名，透明调起系统 OpenSSH 客户端连接目标主机。\n\n"
      "默认在所有平台上均使用系统 OpenSSH 客户端。您可以在资源名之后传递与 ssh(1) 相同的参数（例如端口转发: -L, -R, "
      "-D, -N），随后可附带可选的远程命令。示例: korvel ssh <resource> -L 8080:127.0.0.1:80 -N\n\n"
      "可通过设置环境变量 KORVEL_SSH_BINARY 为 ssh(1) 的绝对路径，以覆盖系统 PATH 查找。");
  ssh->SetAcceptUnknownFlags(true);
  ssh->Flags().BoolVar(&opts->builtin, "builtin", 0, false,
                       "Use the built-in SSH client instead of the system OpenSSH binary (interactive shell only)");
  ssh->Flags().IntVar(&opts->port, "port", 'p', 0, "Remote SSH port (default: 22)");
  ssh->SetRun([opts](Command& cmd, const std::vector<std::string>& args) { return SSHMain(cmd, *opts, args); });
  ssh->AddCommand(SignCmd());
  return ssh;
}

// Placeholders until the SSH flow is built (with the pre-runs of both commands).
Status SSHMain(Command&, SSHCmdOpts&, const std::vector<std::string>&) { return notimplemented::NotImplementedYet(); }
Status SignMain(Command&, const SignCmdOpts&, const std::vector<std::string>&) {
  return notimplemented::NotImplementedYet();
}

}  // namespace korvel::cli::cmd::ssh
