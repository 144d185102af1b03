/*
 * Fetches the engine's network health report and prints it as a table or as JSON. DiagCmd binds
 * the flag and leads to DiagMain, which calls DiagWith with the default client and colours.
 * DiagWith hands the decoded report to PrintDiagnostics unless JSON was asked for. Only a report
 * that cannot be fetched fails the command; one that lists failed checks still ends in success.
 */
#include "cli/cmd/diag/diag.h"

#include <fmt/format.h>

#include "cli/internal/logger/logger.h"
#include "cli/internal/utils/table.h"
#include "lib/json/json.h"
#include "lib/text/quote.h"

namespace korvel::cli::cmd::diag {

using cmdline::Command;

namespace {

// The match is exact, so "PASS" or an unknown status shows as skipped, in grey.
std::string StatusWord(const std::string& status, term::ColorMode colors) {
  struct Word {
    const char* text;
    uint8_t color;
  };
  const Word word = status == "pass"   ? Word{"✔ 正常", 46}
                    : status == "warn" ? Word{"⚠ 警告", 220}
                    : status == "fail" ? Word{"✖ 失败", 1}
                                       : Word{"- 跳过", 248};
  return term::Style{.foreground = term::Color::Ansi256(word.color)}.Render(word.text, colors);
}

// Unlike StatusWord, an unknown or empty verdict falls to the failure colour rather than to a
// neutral one.
uint8_t ConclusionColor(const std::string& overall) {
  if (overall == "pass") return 46;
  if (overall == "warn") return 220;
  return 1;
}

}  // namespace

std::unique_ptr<Command> DiagCmd() {
  auto opts = std::make_shared<DiagCmdOpts>();
  auto diag = std::make_unique<Command>("diag");
  // The flag below keeps a raw pointer into opts, so the options have to live as long as the
  // command.
  diag->KeepAlive(opts);
  diag->SetShort("执行网络链路与连通性健康自检");
  diag->SetLong("对本地互联网、控制面网关、虚拟网卡接口、对端中继与专网 DNS 进行多维度诊断体检");
  diag->Flags().BoolVar(&opts->json, "json", 0, false, "以原始 JSON 格式输出诊断结果");
  diag->SetRun([opts](Command& cmd, const std::vector<std::string>&) { return DiagMain(cmd, *opts); });
  return diag;
}

Status DiagMain(Command& cmd, const DiagCmdOpts& opts) { return DiagWith(cmd, opts, {}); }

Status DiagWith(Command& cmd, const DiagCmdOpts& opts, const DiagOptions& options) {
  const task::Context& ctx = cmd.Context().Task();
  // Only a hint: the request below says what is wrong.
  if (!options.engine.IsRunning(&ctx)) {
    logger::Warning("提示: 客户端守护进程未运行。建议先运行 'sudo korvel up' 建立连接后诊断。");
  }
  // With --json standard output is the report alone, so that a program can
  // read it.
  if (!opts.json) logger::Info("正在执行全链路网络健康诊断，请稍候...");
  auto report = options.engine.GetDiagnostics(&ctx);
  if (!report) {
    // The error is logged here and also returned, so a user sees it twice: once with this prefix
    // and once as the program's "Error:" line.
    logger::Error("获取网络诊断失败: {}", report.error().What());
    return Fail(report.error());
  }
  if (opts.json) {
    cmd.Out() << json::DumpIndented(tunnel::ToJson(*report)) << "\n" << std::flush;
  } else {
    PrintDiagnostics(cmd.Out(), *report, options.colors);
  }
  return {};
}

void PrintDiagnostics(std::ostream& out, const tunnel::DiagnosticReport& report, term::ColorMode colors) {
  std::vector<std::vector<std::string>> rows;
  // A report without items still gets the header and the conclusion. A latency of 0 or below, such
  // as -1, prints as "-".
  for (const auto& item : report.Items.value_or(std::vector<tunnel::DiagnosticItem>{})) {
    // The engine's texts, escaped before our colours go around them.
    rows.push_back({text::EscapeControls(item.Name), StatusWord(item.Status, colors),
                    item.LatencyMs > 0 ? fmt::format("{}ms", item.LatencyMs) : "-",
                    text::EscapeControls(item.Message)});
  }
  out << "\n";
  utils::PrintTable({"CHECK ITEM", "STATUS", "LATENCY", "DETAILS & SUGGESTIONS"}, rows, out);
  const term::Style conclusion{.bold = true, .foreground = term::Color::Ansi256(ConclusionColor(report.OverallStatus))};
  out << "\n" << conclusion.Render("【诊断结论】" + text::EscapeControls(report.Summary), colors) << "\n" << std::flush;
}

}  // namespace korvel::cli::cmd::diag
