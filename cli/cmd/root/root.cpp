#include "cli/cmd/root/root.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <new>

#include "cli/cmd/apply/apply.h"
#include "cli/cmd/auth/auth.h"
#include "cli/cmd/authdaemon/authdaemon.h"
#include "cli/cmd/config/config.h"
#include "cli/cmd/diag/diag.h"
#include "cli/cmd/list/list.h"
#include "cli/cmd/resetdns/resetdns.h"
#include "cli/cmd/root/tree.h"
#include "cli/cmd/route/route.h"
#include "cli/cmd/scp/scp.h"
#include "cli/cmd/ssh/ssh.h"
#include "cli/cmd/switch/switch.h"
#include "cli/cmd/up/client/handover.h"
#include "cli/cmd/up/client/up.h"
#include "cli/cmd/update/update.h"
#include "cli/cmd/watchdog/watchdog.h"
#include "cli/cmd/whoami/whoami.h"
#include "cli/internal/config/config.h"
#include "cli/internal/config/context.h"
#include "cli/internal/logger/logger.h"
#include "lib/cmdline/completion.h"
#include "lib/task/signals.h"

namespace korvel::cli::cmd {

namespace configstore = korvel::cli::config;
using cmdline::Command;

namespace {

constexpr const char* kRootLong =
    "Korvel 命令行客户端提供安全可靠的零信任网络访问 (ZTNA) 与私网资源隧道能力。\n\n"
    "典型工作流：\n"
    "  1. 登录认证 (login) -> 2. 建立连接 (up) -> 3. 查看资源 (list) -> 4. 断开连接 (down)";

// Six groups, one empty line between them, no final line break.
constexpr const char* kRootExample =
    "  # 1. 登录到企业用户门户 (首次使用或凭据过期时)\n"
    "  korvel login https://portal.example.com\n"
    "\n"
    "  # 2. 启动并连接零信任网络隧道 (需要管理员权限创建 TUN 网卡)\n"
    "  sudo korvel up\n"
    "\n"
    "  # 3. 查看当前已授权访问的内部资源与主机\n"
    "  korvel list\n"
    "  # 或查看授权的 Web 内部应用\n"
    "  korvel list apps\n"
    "\n"
    "  # 4. 查看当前网络连接状态与虚拟 IP\n"
    "  korvel status\n"
    "\n"
    "  # 5. 断开零信任网络连接 (下班或网络切换时)\n"
    "  korvel down\n"
    "\n"
    "  # 6. 退出当前登录账号与注销凭据 (可选)\n"
    "  korvel logout";

// Output that never arrived (a full disk, a closed descriptor) fails the
// command: a script would otherwise take an empty result for a good one.
// std::cout writes through stdio; the console logger writes the descriptor.
Status FlushStandardOutput() {
  std::cout.flush();
  int error = std::fflush(stdout) != 0 ? errno : 0;
  if (error == 0) error = logger::StandardOutputWriteError();
  if (error == 0 && (std::ferror(stdout) != 0 || !std::cout.good())) {
    // An earlier write failed; stdio keeps no reason for it.
    return Failf("failed to write to standard output");
  }
  if (error != 0) return Fail(Wrap(ErrnoError(error), "failed to write to standard output"));
  return {};
}

int Run(const std::vector<std::string>& args) {
  task::SignalContext signals;
  auto root = RootCommand(true);
  if (!root) {
    logger::Error(root.error().What());
    return 1;
  }
  std::shared_ptr<configstore::Config> config = configstore::ConfigFromContext((*root)->Context());
  (*root)->SetContext(configstore::WithConfig(cmdline::CommandContext(signals.context()), config));
  if (!(*root)->Execute(args)) return signals.context().Done() ? 130 : 1;
  if (auto flushed = FlushStandardOutput(); !flushed) {
    logger::Error("Error: {}", flushed.error().What());
    return 1;
  }
  return 0;
}

}  // namespace

Result<std::unique_ptr<Command>> RootCommand(bool load_config) {
  auto root = std::make_unique<Command>("korvel");
  root->SetShort("Korvel 零信任网络访问 (ZTNA) 命令行工具");
  root->SetLong(kRootLong);
  root->SetExample(kRootExample);
  root->Flags().Bool("help", 'h', false, "查看帮助信息");
  root->SetPersistentPreRun(MainCommandPreRun);
  root->SetHelpCommand(HelpCmd());

  root->AddCommand(auth::AuthCommand());
  root->AddCommand(authdaemon::AuthDaemonCmd());
  root->AddCommand(apply::ApplyCommand());
  root->AddCommand(switchcmd::SwitchCmd());
  root->AddCommand(whoami::WhoamiCmd());
  root->AddCommand(list::ListCmd());
  root->AddCommand(config::ConfigCmd());
  root->AddCommand(UpCmd());
  root->AddCommand(DownCmd());
  root->AddCommand(LogsCmd());
  root->AddCommand(StatusCmd());
  root->AddCommand(resetdns::ResetDNSCmd());
  root->AddCommand(watchdog::WatchdogCmd());
  root->AddCommand(diag::DiagCmd());
  root->AddCommand(route::RouteCmd());
  root->AddCommand(ssh::SSHCmd());
  root->AddCommand(scp::SCPCmd());
  root->AddCommand(update::UpdateCmd());
  root->AddCommand(VersionCmd());
  root->AddCommand(auth::LoginCmd());
  root->AddCommand(LogoutCmd());
  cmdline::AddCompletionCommands(*root);

  if (load_config) {
    auto config = configstore::LoadConfig();
    if (!config) return Fail(config.error());
    if (auto valid = config->Validate(); !valid) return Fail(valid.error());
    logger::InitLogger(config->log_level);
    root->SetContext(configstore::WithConfig(cmdline::CommandContext(),
                                             std::make_shared<configstore::Config>(std::move(*config))));
  }
  return root;
}

void Execute(int argc, char** argv) {
  up::client::IgnoreSigpipeInBackgroundChild();
  // The first copy that sudo runs for up's background child starts the
  // child itself and ends here.
  up::client::HandOverToBackgroundChild(argc, argv);
  // Errors are values everywhere, but the standard library still throws (an
  // allocation that fails, a library's own exception): such a fault ends the
  // process with a message and status 1, never with std::terminate's abort.
  int status = 1;
  try {
    status = Run(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  } catch (const std::bad_alloc&) {
    logger::Error("out of memory");
  } catch (const std::exception& e) {
    logger::Error("internal error: {}", e.what());
  }
  if (status != 0) {
    std::cout.flush();
    std::exit(status);
  }
}

}  // namespace korvel::cli::cmd
