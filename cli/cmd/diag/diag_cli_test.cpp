// `korvel diag` as a user runs it, against a fake engine on the fixed socket.
#include <clocale>
#include <cwchar>
#include <sstream>
#include <utility>

#include <gtest/gtest.h>

#include "cli/cmd/testing/program_world.h"
#include "cli/internal/tunnel/client.h"
#include "tests/fixtures/portal/fake_portal.h"
#include "tests/fixtures/tmux/tmux_session.h"

namespace korvel::cli::cmd::testing {
namespace {

using korvel::testing::ShellQuote;
using korvel::testing::TmuxSession;

// The screen column where the text at byte pos of a captured line starts, by
// the C library's character widths (not ours), or -1 when it is not there.
int ScreenColumn(const std::string& line, std::string::size_type pos) {
  // Lets callers pass the result of find straight in; a text that was not found becomes -1.
  if (pos == std::string::npos) return -1;
  // Every wide character takes at least one byte, so pos bytes decode to at most pos characters,
  // and the extra one holds the terminator.
  std::wstring wide(pos + 1, L'\0');
  const std::size_t n = std::mbstowcs(wide.data(), line.substr(0, pos).c_str(), wide.size());
  // The bytes do not decode in the current locale. Chinese text needs a UTF-8 LC_CTYPE, which the
  // caller has to set beforehand.
  if (n == static_cast<std::size_t>(-1)) return -1;
  // Counts columns, not characters or bytes: "本地" is 6 bytes and 2 characters but 4 columns wide.
  return ::wcswidth(wide.c_str(), n);
}

// The line of screen that holds text.
std::string LineWith(const std::string& screen, const std::string& text) {
  // The first match wins, so the text looked for must not occur on an earlier line. When no line
  // holds it the result is "", in which later searches find nothing.
  std::istringstream lines(screen);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(text) != std::string::npos) return line;
  }
  return "";
}

// The first run must come before the fake engine exists, as both use the same socket path. Each
// check has its own non-zero code, so the returned number tells which one failed.
TEST(DiagCliTest, NoEngineThenTable) {
  InEngineNamespace([] {
    TempHome home;
    // Standard output must stay empty under --json even on failure. Only the start of standard
    // error is compared, because the message goes on and is then repeated by the program.
    auto r = RunCommand({"diag", "--json"}, home);
    if (int rc = Check(r.status == 1 && r.out.empty() &&
                           r.err.starts_with("提示: 客户端守护进程未运行。建议先运行 'sudo korvel up' 建立连接后诊断。\n"
                                             "获取网络诊断失败: socket does not exist: /var/run/korvel.sock"),
                       1, r.out + r.err)) {
      return rc;
    }

    korvel::testing::FakePortal engine(tunnel::kSocketPath);
    if (!engine.ok()) return 2;
    // With the health request answered, the hint about a stopped engine must not appear; the empty
    // standard error below checks that.
    engine.RouteJson("GET", "/health", {{"status", "ok"}});
    engine.Route("GET", "/diagnose", {.body = R"({"overallStatus": "pass", "summary": "全部正常",
      "items": [{"key": "internet", "name": "Internet", "status": "pass", "latencyMs": 8, "message": "ok"}]})"});
    r = RunCommand({"diag"}, home);
    return Check(r.status == 0 && r.err.empty() &&
                     r.out ==
                         "正在执行全链路网络健康诊断，请稍候...\n\n"
                         "CHECK ITEM  STATUS  LATENCY  DETAILS & SUGGESTIONS\n"
                         "Internet    ✔ 正常  8ms      ok\n\n"
                         "【诊断结论】全部正常\n",
                 3, r.out + r.err);
  });
}

// A report whose members have the wrong types, or a null in its place, is no
// report: the command says it could not decode it and ends 1, with and
// without --json, rather than printing an empty table and verdict.
TEST(DiagCliTest, AReportItCannotReadFails) {
  // Each of the eight bodies is tried with and without --json. The expected reasons name the exact
  // place of the mismatch, such as items[0].latencyMs, so a decoder that merely failed would not
  // be enough.
  InEngineNamespace([] {
    TempHome home;
    korvel::testing::FakePortal engine(tunnel::kSocketPath);
    if (!engine.ok()) return 1;
    engine.RouteJson("GET", "/health", {{"status", "ok"}});
    const std::string kFailed = "获取网络诊断失败: failed to decode diagnosis report: ";
    const std::pair<std::string, std::string> cases[] = {
        {R"({"overallStatus": 5, "summary": "ok"})", "overallStatus: expected a string, found a number"},
        {R"({"summary": ["ok"]})", "summary: expected a string, found an array"},
        {R"({"items": "none"})", "items: expected an array, found a string"},
        {R"({"items": [7]})", "items[0]: expected an object, found a number"},
        {R"({"items": [{"name": "Internet", "latencyMs": "8"}]})", "items[0].latencyMs: expected an integer, found a string"},
        {R"(["pass"])", "expected an object, found an array"},
        {R"("pass")", "expected an object, found a string"},
        {"null", "expected an object, found null"},
    };
    // The code names the body that failed: 10 for the first up to 17 for the eighth. That leaves
    // 18 for the status command and 19 for route.
    int code = 10;
    for (const auto& [body, why] : cases) {
      // Replaces the previous answer for the same path, so one fake engine serves all the cases.
      engine.Route("GET", "/diagnose", {.body = body});
      for (const bool as_json : {false, true}) {
        std::vector<std::string> args = {"diag"};
        if (as_json) args.push_back("--json");
        auto r = RunCommand(args, home);
        const std::string error = kFailed + why;
        // The progress line goes out before the request, so text mode shows it even when the
        // report turns out unreadable.
        const std::string out = as_json ? "" : "正在执行全链路网络健康诊断，请稍候...\n";
        // Standard error holds the message twice: first with the Chinese prefix, then after
        // "Error: " from "failed to decode" on, which is why the prefix is cut off with substr.
        if (int rc = Check(r.status == 1 && r.out == out &&
                               r.err == error + "\nError: " + error.substr(error.find("failed to decode")) + "\n",
                           code, body + (as_json ? " --json: " : ": ") + r.out + r.err)) {
          return rc;
        }
      }
      ++code;
    }
    // status and route read their records the same way.
    engine.Route("GET", "/status", {.body = "null"});
    engine.Route("GET", "/routing/rules", {.body = "null"});
    const std::string status = "failed to decode response: expected an object, found null";
    auto r = RunCommand({"status"}, home);
    // The status command logs the bare message, so its two lines are identical; route puts a
    // prefix of its own before the first.
    if (int rc = Check(r.status == 1 && r.err == "Error: " + status + "\nError: " + status + "\n", code++,
                       r.out + r.err)) {
      return rc;
    }
    const std::string route = "failed to decode routing rules: expected an object, found null";
    r = RunCommand({"route"}, home);
    return Check(r.status == 1 && r.out.empty() && r.err == "获取分流策略失败: " + route + "\nError: " + route + "\n",
                 code, r.out + r.err);
  });
}

// On a real terminal, with our colours on: the columns of a table with
// Chinese cells start at the same screen column on every line, and an
// engine's name that would clear the screen shows escaped instead.
TEST(DiagCliTest, ChineseCellsLineUpOnATerminal) {
  if (!korvel::testing::HaveTmux()) GTEST_SKIP() << "tmux is not installed";
  InEngineNamespace([] {
    // ScreenColumn decodes and measures by this locale. Without it the Chinese cells would give -1
    // instead of a column.
    if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) return 1;
    korvel::testing::FakePortal engine(tunnel::kSocketPath);
    if (!engine.ok()) return 2;
    engine.RouteJson("GET", "/health", {{"status", "ok"}});
    // The first row has a wide name and no latency, the second a plain ASCII name, and the third a
    // name with real escape characters once the JSON is decoded. The first and the escaped third
    // name are both 16 columns wide, so with two blanks between columns STATUS starts at column
    // 18.
    engine.Route("GET", "/diagnose", {.body = R"({"overallStatus": "fail", "summary": "1 项失败",
      "items": [
        {"key": "internet", "name": "本地互联网连通性", "status": "fail", "latencyMs": 0, "message": "无法连接"},
        {"key": "gateway", "name": "Gateway", "status": "pass", "latencyMs": 12, "message": "正常访问"},
        {"key": "dns", "name": "DNS\u001b[2J\u001b[H", "status": "warn", "latencyMs": 3, "message": "ok"}]})"});
    TempHome home;
    // env -i clears the environment, so only the variables listed here can affect the colours or
    // the output.
    TmuxSession tmux("env -i HOME=" + ShellQuote(home.path()) +
                     " PATH=/usr/bin:/bin TERM=xterm-256color KORVEL_DISABLE_UPDATE_CHECK=1 " +
                     ShellQuote(KorvelPath()) + " diag");
    // Status 0 is expected although the report says "fail": what the checks found does not change
    // how the command ends.
    if (!tmux.WaitFor("EXIT=0")) return Check(false, 3, tmux.Screen());
    const std::string screen = tmux.Screen();
    const std::string header = LineWith(screen, "CHECK ITEM");
    // The third lookup is for the visible text \x1b, with a real backslash. If the escape
    // character reached the terminal raw, no line would match and the row would fail below.
    const std::vector<std::string> rows = {LineWith(screen, "本地互联网连通性"), LineWith(screen, "Gateway"),
                                           LineWith(screen, "DNS\\x1b[2J\\x1b[H")};
    // These lists run parallel to rows and are read by the same index, so their order must follow
    // it.
    const std::vector<std::string> status = {"✖ 失败", "✔ 正常", "⚠ 警告"};
    const std::vector<std::string> latency = {"-", "12ms", "3ms"};
    const std::vector<std::string> details = {"无法连接", "正常访问", "ok"};
    const int status_column = ScreenColumn(header, header.find("STATUS"));
    const int latency_column = ScreenColumn(header, header.find("LATENCY"));
    const int details_column = ScreenColumn(header, header.find("DETAILS"));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::string& row = rows[i];
      const std::size_t at_status = row.find(status[i]);
      // Each search starts where the previous cell was found, so a short text such as "-" or "ok"
      // cannot match inside an earlier column.
      const std::size_t at_latency = row.find(latency[i], at_status + status[i].size());
      // The test for a positive column matters: with the header missing, both sides could be -1
      // and would compare as equal.
      const bool lined_up = status_column > 0 && ScreenColumn(row, at_status) == status_column &&
                            ScreenColumn(row, at_latency) == latency_column &&
                            ScreenColumn(row, row.find(details[i], at_latency)) == details_column;
      if (int rc = Check(lined_up, 4, "row " + std::to_string(i) + " out of line:\n" + screen)) return rc;
    }
    return 0;
  });
}

}  // namespace
}  // namespace korvel::cli::cmd::testing
