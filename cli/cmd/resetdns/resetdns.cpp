/*
 * Defines the command that clears a leftover DNS override. It turns the flags into reset options,
 * adds a check for a running engine, and hands both to the engine's DNS override code together
 * with callbacks that print through the console logger.
 */
#include "cli/cmd/resetdns/resetdns.h"

#include "cli/internal/logger/logger.h"
#include "cli/internal/tunnel/client.h"

namespace korvel::cli::cmd::resetdns {

using cmdline::Command;

engine::dns::override::Console ConsoleLines() {
  return {
      .Success = [](const std::string& line) { logger::Success(line); },
      .Warning = [](const std::string& line) { logger::Warning(line); },
      .Error = [](const std::string& line) { logger::Error(line); },
  };
}

std::unique_ptr<Command> ResetDNSCmd() {
  auto opts = std::make_shared<ResetDNSCmdOpts>();
  auto reset = std::make_unique<Command>("reset-dns");
  // The flag bindings point into opts, so the command has to keep it alive until it has run.
  reset->KeepAlive(opts);
  reset->SetShort("强制清除残留的 DNS 覆盖配置");
  reset->SetLong(
      "强制清除异常退出或崩溃残留的 DNS 设置，将系统 DNS 恢复为初始配置。\n\n"
      "默认情况下，若客户端仍在运行，该命令会拒绝执行；使用 --force 可覆盖该检查。");
  reset->Flags().StringVar(&opts->interface_name, "interface", 0, "korvel", "Tunnel interface name to clean up");
  reset->Flags().BoolVar(&opts->force, "force", 0, false, "Run the reset even if a client appears to be active");
  reset->SetRun([opts](Command& cmd, const std::vector<std::string>&) { return ResetDNSMain(cmd, *opts); });
  return reset;
}

Status ResetDNSMain(Command& cmd, const ResetDNSCmdOpts& opts) {
  const task::Context& ctx = cmd.Context().Task();
  // The engine check is passed as a callback and asks through a new client at each call. It
  // captures ctx by reference, so it must not be used after this function returns.
  engine::dns::override::ResetDNSOptions options{
      .interface_name = opts.interface_name,
      .force = opts.force,
      .engine_running = [&ctx] { return tunnel::NewClient().IsRunning(&ctx); },
  };
  return engine::dns::override::ResetDNS(options, ConsoleLines());
}

}  // namespace korvel::cli::cmd::resetdns
