/*
 * Builds the `ssh` command and runs one session from it. The pre-run checks the target and port
 * and stores them in an options record; the run then obtains a login, sorts the remaining
 * arguments into ssh(1) options and a remote command, and hands both to the system client or the
 * built-in one. The pre-run has to come first, since the run reads the resource and user it
 * stored. Failures in the run are logged and become status 1.
 */
#include "cli/cmd/ssh/ssh.h"

#include "cli/internal/utils/end_process.h"
#include "cli/cmd/ssh/exec_runner.h"
#include "cli/cmd/ssh/login_flow.h"
#include "cli/cmd/ssh/native_runner.h"
#include "cli/cmd/ssh/passthrough.h"
#include "cli/cmd/ssh/sign_cmd.h"
#include "cli/cmd/ssh/target.h"
#include "cli/internal/logger/logger.h"

namespace korvel::cli::cmd::ssh {

using cmdline::Command;

namespace {

Status PreRun(Command& cmd, SSHCmdOpts& opts, const Args& args) {
  if (args.empty()) return Fail(ResourceRequiredError());
  auto target = ParseTarget(args[0]);
  if (!target) return Fail(target.error());
  // Only a port given on the command line is checked: the default 0 means none was given, while an
  // explicit --port 0 is refused.
  if (cmd.Flags().Changed("port")) {
    if (auto valid = ValidateSSHPort(opts.port); !valid) return Fail(valid.error());
  }
  opts.target_arg_raw = args[0];
  opts.username = target->username;
  opts.resource_id = target->resource;
  return {};
}

int RunSSH(Command& cmd, const SSHCmdOpts& opts, const Args& args) {
  auto login = PrepareLogin(cmd.Context(), opts.resource_id, opts.username);
  if (!login) {
    logger::Error("{}", login.error().What());
    return 1;
  }
  // The first positional argument is the target and is left out; the test for an empty list keeps
  // begin() + 1 from passing the end.
  Args pass_through = MergePassThrough(ArgsAfterCommandWord(cmd), opts.target_arg_raw,
                                       Args(args.begin() + (args.empty() ? 0 : 1), args.end()));
  SplitArgs split = ParseOpenSSHPassThrough(pass_through);
  if (login->data.AuthDaemonMode == "native") {
    FilteredArgs filtered = FilterForNativeMode(split.options, split.rest);
    if (!filtered.removed.empty()) {
      logger::Warning("The following options are not supported by the native SSH server and were ignored: {}",
                      NativeStrippedWarning(filtered.removed));
    }
    split = {std::move(filtered.options), std::move(filtered.rest)};
  }
  // This looks at the arguments before native filtering, so the warning appears even when the
  // filter removed all of them.
  if (opts.builtin && !pass_through.empty()) {
    logger::Warning(
        "Extra arguments after the resource are ignored by the built-in client (port forwarding, remote commands, "
        "and other ssh(1) options). Omit --builtin to use the system OpenSSH client.");
  }
  // The key, the certificate and the split arguments are moved out here, so login and split must
  // not be read for them afterwards.
  SessionInputs inputs{login->data.User,       login->data.Hostname,    opts.port, std::move(login->private_key),
                       std::move(login->certificate), std::move(split.options), std::move(split.rest)};
  const task::Context& ctx = cmd.Context().Task();
  auto status = opts.builtin ? RunNative(ctx, inputs) : RunExec(ctx, inputs);
  if (!status) {
    logger::Error("{}", status.error().What());
    return 1;
  }
  return *status;
}

}  // namespace

std::unique_ptr<Command> SSHCmd() {
  // The flags write through raw pointers into this record, so it has to live as long as the
  // command; KeepAlive and the two callbacks each hold a share.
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
  ssh->SetPreRun([opts](Command& cmd, const Args& args) { return PreRun(cmd, *opts, args); });
  // RunSSH returns before the process ends, so its locals, the login among them, are destroyed
  // first.
  ssh->SetRun([opts](Command& cmd, const Args& args) -> Status { utils::EndProcess(RunSSH(cmd, *opts, args)); });
  ssh->AddCommand(SignCmd());
  return ssh;
}

}  // namespace korvel::cli::cmd::ssh
