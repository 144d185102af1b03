#include "cli/cmd/diag/diag.h"

#include <gtest/gtest.h>

#include "cli/cmd/testing/fake_engine_fixture.h"

namespace korvel::cli::cmd::diag {
namespace {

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
    EXPECT_TRUE(tunnel::Decode(nlohmann::ordered_json::parse(report), {}, decoded));
    PrintDiagnostics(out, decoded, colors);
    return out.str();
  }

  DiagOptions options_;
};

TEST_F(DiagTest, ReportAsText) {
  Serve("/diagnose", kReport);
  ASSERT_TRUE(Run(false));
  EXPECT_EQ(world_.Out(),
            "正在执行全链路网络健康诊断，请稍候...\n"
            "\n"
            "CHECK ITEM     STATUS  LATENCY  DETAILS & SUGGESTIONS\n"
            "Internet       ✔ 正常    12ms     ok\n"
            "TUN interface  ⚠ 警告    -        korvel0 <down>\n"
            "Relay          ✖ 失败    -        timeout\n"
            "DNS            - 跳过    3ms      \n"
            "Odd            - 跳过    1ms      x\n"
            "\n"
            "【诊断结论】1 项需要关注\n");
  EXPECT_EQ(world_.Err(), "");
}

TEST_F(DiagTest, Colours) {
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
  for (const Case& c : {Case{"pass", "1;38;5;46"}, Case{"fail", "1;38;5;1"}, Case{"unknown", "1;38;5;1"},
                        Case{"", "1;38;5;1"}}) {
    const std::string text =
        Text(std::string(R"({"overallStatus": ")") + c.overall + R"(", "summary": "s", "items": null})",
             term::ColorMode::k256);
    EXPECT_TRUE(text.ends_with(std::string("\n\x1b[") + c.sgr + "m【诊断结论】s\x1b[0m\n")) << c.overall << text;
  }
}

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
  options_.engine = missing;
  auto st = Run(false);
  ASSERT_FALSE(st);
  EXPECT_EQ(world_.Out(), "正在执行全链路网络健康诊断，请稍候...\n");
  EXPECT_EQ(world_.Err(),
            "提示: 客户端守护进程未运行。建议先运行 'sudo korvel up' 建立连接后诊断。\n"
            "获取网络诊断失败: socket does not exist: " + missing.socket_path() + " (is the client running?)\n");
}

}  // namespace
}  // namespace korvel::cli::cmd::diag
