// `korvel diag` as a user runs it, against a fake engine on the fixed socket.
#include <gtest/gtest.h>

#include "cli/cmd/testing/program_world.h"
#include "cli/internal/tunnel/client.h"
#include "tests/fixtures/portal/fake_portal.h"

namespace korvel::cli::cmd::testing {
namespace {

TEST(DiagCliTest, NoEngineThenTable) {
  InEngineNamespace([] {
    TempHome home;
    auto r = RunCommand({"diag", "--json"}, home);
    if (int rc = Check(r.status == 1 && r.out.empty() &&
                           r.err.starts_with("提示: 客户端守护进程未运行。建议先运行 'sudo korvel up' 建立连接后诊断。\n"
                                             "获取网络诊断失败: socket does not exist: /var/run/korvel.sock"),
                       1, r.out + r.err)) {
      return rc;
    }

    korvel::testing::FakePortal engine(tunnel::kSocketPath);
    if (!engine.ok()) return 2;
    engine.RouteJson("GET", "/health", {{"status", "ok"}});
    engine.Route("GET", "/diagnose", {.body = R"({"overallStatus": "pass", "summary": "全部正常",
      "items": [{"key": "internet", "name": "Internet", "status": "pass", "latencyMs": 8, "message": "ok"}]})"});
    r = RunCommand({"diag"}, home);
    return Check(r.status == 0 && r.err.empty() &&
                     r.out ==
                         "正在执行全链路网络健康诊断，请稍候...\n\n"
                         "CHECK ITEM  STATUS  LATENCY  DETAILS & SUGGESTIONS\n"
                         "Internet    ✔ 正常    8ms      ok\n\n"
                         "【诊断结论】全部正常\n",
                 3, r.out + r.err);
  });
}

}  // namespace
}  // namespace korvel::cli::cmd::testing
