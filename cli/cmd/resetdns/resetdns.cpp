#include "cli/cmd/resetdns/resetdns.h"

#include "cli/cmd/notimplemented/not_implemented.h"

namespace korvel::cli::cmd::resetdns {

using cmdline::Command;

std::unique_ptr<Command> ResetDNSCmd() {
  auto opts = std::make_shared<ResetDNSCmdOpts>();
  auto reset = std::make_unique<Command>("reset-dns");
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

// Placeholder until the DNS reset is built.
Status ResetDNSMain(Command&, const ResetDNSCmdOpts&) { return notimplemented::NotImplementedYet(); }

}  // namespace korvel::cli::cmd::resetdns
