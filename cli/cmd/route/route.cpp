#include "cli/cmd/route/route.h"

#include "cli/cmd/notimplemented/not_implemented.h"

namespace korvel::cli::cmd::route {

using cmdline::Command;

std::unique_ptr<Command> RouteCmd() {
  auto opts = std::make_shared<RouteCmdOpts>();
  auto route = std::make_unique<Command>("route");
  route->KeepAlive(opts);
  route->SetAliases({"routing"});
  route->SetShort("查看当前客户端生效的分流与路由策略");
  route->SetLong("展示受保护的内网域名分流规则、内网网段 (CIDR) 以及局域网直连绕过状态");
  route->Flags().BoolVar(&opts->json, "json", 0, false, "以原始 JSON 格式输出策略");
  route->SetRun([opts](Command& cmd, const std::vector<std::string>&) { return RouteMain(cmd, *opts); });
  return route;
}

// Placeholder until the routing report is built.
Status RouteMain(Command&, const RouteCmdOpts&) { return notimplemented::NotImplementedYet(); }

}  // namespace korvel::cli::cmd::route
