/*
 * Tests the diag command in process. Run sends DiagWith to the fixture's fake engine with colours
 * off and compares the captured streams, while Text feeds a decoded report straight to
 * PrintDiagnostics to check colours and layout. SetUp has to fill options_ before a test runs, and
 * a test calls Serve before Run so that the engine has a report to give.
 */
#include "cli/cmd/diag/diag.h"

#include <gtest/gtest.h>

#include "cli/cmd/testing/fake_engine_fixture.h"

namespace korvel::cli::cmd::diag {
namespace {

// The items cover a positive, a zero and a negative latency, of which only the first prints a
// number. The last has a status in the wrong case and a member the report does not know: it must
// show as skipped and still decode.
const char* kReport = R"({
  "timestamp": "2026-12-15T06:30:00Z", "overallStatus": "warn", "summary": "1 项需要关注",
  "items": [
    {"key": "internet", "name": "Internet", "status": "pass", "latencyMs": 12, "message": "ok"},
    {"key": "tun", "name": "TUN interface", "status": "warn", "latencyMs": 0, "message": "korvel0 <down>"},
    {"key": "relay", "name": "Relay", "status": "fail", "latencyMs": -1, "message": "timeout"},
    {"key": "dns", "name": "DNS", "status": "skip", "latencyMs": 3, "message": ""},
    {"key": "odd", "name": "Odd", "status": "PASS", "latencyMs": 1, "message": "x", "extra": true}]})";

class DiagTest : public testing::FakeEngineTest {
 protected:
  void SetUp() override {
    FakeEngineTest::SetUp();
    options_.engine = EngineClient();
    options_.colors = term::ColorMode::kNone;
  }
  Status Run(bool json) { return DiagWith(world_.cmd(), {.json = json}, options_); }
  static std::string Text(const std::string& report, term::ColorMode colors) {
    std::ostringstream out;
    tunnel::DiagnosticReport decoded;
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so cannot
    // be used in a function that returns a string.
    EXPECT_TRUE(tunnel::Decode(json::OrderedJson::parse(report), {}, decoded));
    PrintDiagnostics(out, decoded, colors);
    return out.str();
  }

  DiagOptions options_;
};

// The DNS row ends in blanks: its message is empty, yet the latency cell before it is still padded
// to the column width.
TEST_F(DiagTest, ReportAsText) {
  Serve("/diagnose", kReport);
  ASSERT_TRUE(Run(false));
  EXPECT_EQ(world_.Out(),
            "正在执行全链路网络健康诊断，请稍候...\n"
            "\n"
            "CHECK ITEM     STATUS  LATENCY  DETAILS & SUGGESTIONS\n"
            "Internet       ✔ 正常  12ms     ok\n"
            "TUN interface  ⚠ 警告  -        korvel0 <down>\n"
            "Relay          ✖ 失败  -        timeout\n"
            "DNS            - 跳过  3ms      \n"
            "Odd            - 跳过  1ms      x\n"
            "\n"
            "【诊断结论】1 项需要关注\n");
  EXPECT_EQ(world_.Err(), "");
}

TEST_F(DiagTest, Colours) {
  // In these sequences 38;5;n picks foreground n of the 256-colour palette, a leading 1 adds bold,
  // and \x1b[0m resets. Each status word must be closed by its own reset so that the colour does
  // not run into the next cell.
  const std::string warn = Text(kReport, term::ColorMode::k256);
  EXPECT_NE(warn.find("\x1b[38;5;46m✔ 正常\x1b[0m"), std::string::npos) << warn;
  EXPECT_NE(warn.find("\x1b[38;5;220m⚠ 警告\x1b[0m"), std::string::npos) << warn;
  EXPECT_NE(warn.find("\x1b[38;5;1m✖ 失败\x1b[0m"), std::string::npos) << warn;
  EXPECT_NE(warn.find("\x1b[38;5;248m- 跳过\x1b[0m"), std::string::npos) << warn;
  EXPECT_TRUE(warn.ends_with("\n\x1b[1;38;5;220m【诊断结论】1 项需要关注\x1b[0m\n")) << warn;
  struct Case {
    const char* overall;
    const char* sgr;
  };
  // The unknown and the empty verdict must take the failure colour. The null items also check that
  // a report without a list still reaches its conclusion.
  for (const Case& c : {Case{"pass", "1;38;5;46"}, Case{"fail", "1;38;5;1"}, Case{"unknown", "1;38;5;1"},
                        Case{"", "1;38;5;1"}}) {
    const std::string text =
        Text(std::string(R"({"overallStatus": ")") + c.overall + R"(", "summary": "s", "items": null})",
             term::ColorMode::k256);
    EXPECT_TRUE(text.ends_with(std::string("\n\x1b[") + c.sgr + "m【诊断结论】s\x1b[0m\n")) << c.overall << text;
  }
}

// Chinese names and the engine's texts with escape sequences: the table lines
// up by terminal columns, with and without our colours, and what the engine
// sent shows escaped (a line feed in the summary too: it would start a line
// that looks like ours).
TEST_F(DiagTest, ChineseCellsLineUpAndEngineTextsShowEscaped) {
  const char* report = R"({"overallStatus": "fail", "summary": "1 项失败\u001b[2J\n请检查网络",
    "items": [
      {"key": "internet", "name": "本地互联网连通性", "status": "fail", "latencyMs": 0, "message": "无法连接"},
      {"key": "dns", "name": "DNS\u001b[2J", "status": "pass", "latencyMs": 5,
       "message": "ok\u001b]0;owned\u0007\u009b31m\tmore"}]})";
  EXPECT_EQ(Text(report, term::ColorMode::kNone),
            "\n"
            "CHECK ITEM        STATUS  LATENCY  DETAILS & SUGGESTIONS\n"
            "本地互联网连通性  ✖ 失败  -        无法连接\n"
            "DNS\\x1b[2J        ✔ 正常  5ms      ok\\x1b]0;owned\\x07\\u009b31m\\x09more\n"
            "\n"
            "【诊断结论】1 项失败\\x1b[2J\\x0a请检查网络\n");
  // The same gaps as without colours: the padding must count the visible text and not the bytes of
  // the colour sequences.
  EXPECT_EQ(Text(report, term::ColorMode::k256),
            "\n"
            "CHECK ITEM        STATUS  LATENCY  DETAILS & SUGGESTIONS\n"
            "本地互联网连通性  \x1b[38;5;1m✖ 失败\x1b[0m  -        无法连接\n"
            "DNS\\x1b[2J        \x1b[38;5;46m✔ 正常\x1b[0m  5ms      ok\\x1b]0;owned\\x07\\u009b31m\\x09more\n"
            "\n"
            "\x1b[1;38;5;1m【诊断结论】1 项失败\\x1b[2J\\x0a请检查网络\x1b[0m\n");
}

// The output is encoded from the decoded report, not copied from the engine's answer: the unknown
// member "x" is gone and "<ok>" comes out with escaped brackets. No progress line may come before
// it, or a program could not parse it.
TEST_F(DiagTest, JsonIsAllOfStandardOutput) {
  Serve("/diagnose", R"({"timestamp": "2026-12-15T06:30:00Z", "overallStatus": "pass", "summary": "<ok>",
            "items": [{"key": "k", "name": "n", "status": "pass", "latencyMs": 5, "message": "m", "x": 1}]})");
  ASSERT_TRUE(Run(true));
  EXPECT_EQ(world_.Out(), R"({
  "timestamp": "2026-12-15T06:30:00Z",
  "overallStatus": "pass",
  "summary": "\u003cok\u003e",
  "items": [
    {
      "key": "k",
      "name": "n",
      "status": "pass",
      "latencyMs": 5,
      "message": "m"
    }
  ]
}
)");
}

TEST_F(DiagTest, NoEngineWarnsAndFails) {
  const tunnel::Client missing = MissingEngineClient();
  // Replaces the client that SetUp stored. The local copy stays at hand to name the socket path in
  // the expected message.
  options_.engine = missing;
  auto st = Run(false);
  ASSERT_FALSE(st);
  EXPECT_EQ(world_.Out(), "正在执行全链路网络健康诊断，请稍候...\n");
  // No "Error:" line here: DiagWith only returns the error, and the full program prints that line.
  EXPECT_EQ(world_.Err(),
            "提示: 客户端守护进程未运行。建议先运行 'sudo korvel up' 建立连接后诊断。\n"
            "获取网络诊断失败: socket does not exist: " + missing.socket_path() + " (is the client running?)\n");
}

}  // namespace
}  // namespace korvel::cli::cmd::diag
