#include "cli/cmd/scp/scp.h"

#include <charconv>
#include <optional>

#include "cli/cmd/scp/operands.h"
#include "cli/cmd/scp/scp_runner.h"
#include "cli/internal/utils/end_process.h"
#include "cli/cmd/ssh/login_flow.h"
#include "cli/cmd/ssh/passthrough.h"
#include "cli/cmd/ssh/target.h"
#include "cli/internal/logger/logger.h"
#include "lib/text/quote.h"

namespace korvel::cli::cmd::scp {

using cmdline::Command;

namespace {

Args WithoutPortFlag(const Args& raw);  // below

// scp(1)'s own -P goes on to scp(1) as it is: it gets the check this
// command's --port gets, with its text, before anything is signed. The
// options are read as scp(1)'s getopt reads them, up to the first operand or
// "--": letters may be grouped ("-rP 2222", "-P2222"), and after a letter
// that takes a value the rest of the word, or else the next word, is that
// value. scp(1) has no long options; a word that starts with "--" is none
// of its options.
Status CheckSCPPortOption(const Args& args) {
  constexpr std::string_view kTakesValue = "DFJPSXcilo";  // OpenSSH scp's "D:F:J:P:S:X:c:i:l:o:"
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--" || word.size() < 2 || word[0] != '-') break;
    if (word.starts_with("--")) continue;
    for (size_t j = 1; j < word.size(); ++j) {
      if (kTakesValue.find(word[j]) == std::string_view::npos) continue;
      std::optional<std::string> value;  // none: scp(1) itself says that it is missing
      if (j + 1 < word.size()) {
        value = word.substr(j + 1);
      } else if (i + 1 < args.size()) {
        value = args[++i];
      }
      if (word[j] == 'P' && value) {
        int64_t port = 0;
        const bool digits = ssh::IsAllDigits(*value);
        if (digits) std::from_chars(value->data(), value->data() + value->size(), port);
        if (!digits || port < 1 || port > 65535) {
          return Failf("invalid port {}: must be between 1 and 65535", text::EscapeControls(*value));
        }
      }
      break;
    }
  }
  return {};
}

Status PreRun(Command& cmd, SCPCmdOpts& opts) {
  if (cmd.Flags().Changed("port")) {
    if (auto valid = ssh::ValidateSSHPort(opts.port); !valid) return Fail(valid.error());
  }
  Args raw = ssh::ArgsAfterCommandWord(cmd);
  if (auto valid = CheckSCPPortOption(WithoutPortFlag(raw)); !valid) return Fail(valid.error());
  RemoteHost remote;
  if (ParseSCPRemoteHost(raw, remote)) {
    opts.username = remote.username;
    opts.resource_id = remote.host;
    return {};
  }
  if (CountSCPOperands(raw) > 1) {
    return Failf(
        "no remote operand found; at least one of source or destination must be a remote path (host:path or "
        "user@host:path)");
  }
  return Failf("scp requires at least one remote operand; example: korvel scp ./local-file my-server:/remote/path");
}

// The raw list without this command's own port flag; after "--" every word
// is an operand.
Args WithoutPortFlag(const Args& raw) {
  Args out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == "--") {
      out.insert(out.end(), raw.begin() + static_cast<std::ptrdiff_t>(i), raw.end());
      break;
    }
    if (raw[i] == "--port" && i + 1 < raw.size()) {
      ++i;
      continue;
    }
    if (raw[i] == "-p" && i + 1 < raw.size() && ssh::IsAllDigits(raw[i + 1])) {
      ++i;
      continue;
    }
    out.push_back(raw[i]);
  }
  return out;
}

int RunSCP(Command& cmd, const SCPCmdOpts& opts) {
  auto login = ssh::PrepareLogin(cmd.Context(), opts.resource_id, opts.username);
  if (!login) {
    logger::Error("{}", login.error().What());
    return 1;
  }
  ssh::SplitArgs split = ssh::ParseOpenSSHPassThrough(WithoutPortFlag(ssh::ArgsAfterCommandWord(cmd)));
  if (login->data.AuthDaemonMode == "native") {
    ssh::FilteredArgs filtered = ssh::FilterForNativeSCPMode(split.options, split.rest);
    if (!filtered.removed.empty()) {
      logger::Warning("The following options are not supported by the native SSH server and were ignored: {}",
                      ssh::NativeStrippedWarning(filtered.removed));
    }
    split = {std::move(filtered.options), std::move(filtered.rest)};
  }
  SCPInputs inputs{{login->data.User, login->data.Hostname, opts.port, std::move(login->private_key),
                    std::move(login->certificate), std::move(split.options), std::move(split.rest)},
                   opts.resource_id};
  auto status = RunExec(inputs);
  if (!status) {
    logger::Error("{}", status.error().What());
    return 1;
  }
  return *status;
}

}  // namespace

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
  scp->SetPreRun([opts](Command& cmd, const Args&) { return PreRun(cmd, *opts); });
  scp->SetRun([opts](Command& cmd, const Args&) -> Status { utils::EndProcess(RunSCP(cmd, *opts)); });
  return scp;
}

}  // namespace korvel::cli::cmd::scp
