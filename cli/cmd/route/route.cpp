/*
 * Fetches the routing rules from the running engine and shows them as indented JSON or as coloured
 * text. RouteCmd builds the command, whose run function passes through RouteMain, which supplies
 * the default client and colour mode, to RouteWith, which probes the engine, requests the report
 * and picks the format. In the text form, strings copied from the report have their control
 * characters escaped first, so they can't disturb the terminal or the layout.
 */
#include "cli/cmd/route/route.h"

#include "cli/internal/logger/logger.h"
#include "cli/internal/utils/table.h"
#include "lib/json/json.h"
#include "lib/text/quote.h"

namespace korvel::cli::cmd::route {

using cmdline::Command;

namespace {

std::string Paint(std::string_view text, uint8_t color, term::ColorMode colors, bool bold = false) {
  return term::Style{.bold = bold, .foreground = term::Color::Ansi256(color)}.Render(text, colors);
}

// A value from the engine's report, escaped before it is painted.
std::string PaintValue(std::string_view value, term::ColorMode colors) {
  // The order matters: escaping after painting would also escape the colour sequences that Render
  // adds.
  return Paint(text::EscapeControls(value), 6, colors);
}

std::string Heading(std::string_view text, term::ColorMode colors) { return Paint(text, 15, colors, true); }

}  // namespace

std::unique_ptr<Command> RouteCmd() {
  auto opts = std::make_shared<RouteCmdOpts>();
  auto route = std::make_unique<Command>("route");
  // The json flag is bound by address to a field of opts, so opts must live as long as the command
  // does.
  route->KeepAlive(opts);
  route->SetAliases({"routing"});
  route->SetShort("查看当前客户端生效的分流与路由策略");
  route->SetLong("展示受保护的内网域名分流规则、内网网段 (CIDR) 以及局域网直连绕过状态");
  route->Flags().BoolVar(&opts->json, "json", 0, false, "以原始 JSON 格式输出策略");
  route->SetRun([opts](Command& cmd, const std::vector<std::string>&) { return RouteMain(cmd, *opts); });
  return route;
}

Status RouteMain(Command& cmd, const RouteCmdOpts& opts) { return RouteWith(cmd, opts, {}); }

Status RouteWith(Command& cmd, const RouteCmdOpts& opts, const RouteOptions& options) {
  const task::Context& ctx = cmd.Context().Task();
  // Only a hint: the request below says what is wrong.
  if (!options.engine.IsRunning(&ctx)) {
    logger::Warning("提示: 客户端守护进程未运行。建议先运行 'sudo korvel up' 建立连接。");
  }
  auto report = options.engine.GetRoutingRules(&ctx);
  if (!report) {
    logger::Error("获取分流策略失败: {}", report.error().What());
    // Returned as well as logged, so that the command fails instead of ending with status 0.
    return Fail(report.error());
  }
  if (opts.json) {
    cmd.Out() << json::DumpIndented(tunnel::ToJson(*report)) << "\n" << std::flush;
  } else {
    PrintRoutingRules(cmd.Out(), *report, options.colors);
  }
  return {};
}

void PrintRoutingRules(std::ostream& out, const tunnel::RoutingRulesReport& report, term::ColorMode colors) {
  // Only the exact text "full" selects full tunnel; an empty or unknown mode is shown as split.
  const std::string mode = report.Mode == "full" ? Paint("全局代理模式 (Full Tunnel)", 220, colors)
                                                 : Paint("分流模式 (Split Tunnel)", 46, colors);
  out << "\n当前工作模式: " << mode << "\n";
  if (!report.PrimaryTunnelIP.empty()) out << "客户端分配 IP: " << PaintValue(report.PrimaryTunnelIP, colors) << "\n";
  if (!report.DNSProxyIP.empty()) out << "本地 DNS 代理: " << PaintValue(report.DNSProxyIP, colors) << "\n";
  // The engine always bypasses the LAN; the report's flag is not consulted.
  out << "局域网直连 (LAN Bypass): " << Paint("已开启 (避免影响局域网访问)", 46, colors) << "\n\n";

  out << Heading("【内网私有域名分流 (DNS Split)】", colors) << "\n";
  // A list absent from the report is treated like an empty one, here and for both route lists
  // below.
  const auto domains = report.MatchDomains.value_or(std::vector<std::string>{});
  for (const auto& domain : domains) out << "  • " << PaintValue(domain, colors) << "\n";
  if (domains.empty()) out << "  (无特定域名后缀，所有内网解析由网关动态调度)\n";
  out << "\n";

  out << Heading("【受保护内网路由网段 (Included CIDR)】", colors) << "\n";
  const auto included = report.IncludedRoutes.value_or(std::vector<std::string>{});
  if (included.empty()) {
    out << "  (未分配特定静态 CIDR 网段)\n";
  } else {
    std::vector<std::vector<std::string>> rows;
    // Only the first column comes from the report; interface and policy are fixed texts.
    for (const auto& cidr : included) rows.push_back({text::EscapeControls(cidr), "korvel0 (隧道)", "通过安全加密专网转发"});
    utils::PrintTable({"CIDR SUBNET", "INTERFACE", "POLICY"}, rows, out);
  }

  const auto excluded = report.ExcludedRoutes.value_or(std::vector<std::string>{});
  if (!excluded.empty()) {
    out << "\n" << Heading("【本地旁路直连网段 (Excluded CIDR)】", colors) << "\n";
    std::string joined;
    for (const auto& cidr : excluded) joined += (joined.empty() ? "" : ", ") + text::EscapeControls(cidr);
    out << "  " << joined << "\n";
  }
  out << "\n" << std::flush;
}

}  // namespace korvel::cli::cmd::route
