// "client/error" and "client/terminate" sent by the fake control server.
#include <gtest/gtest.h>

#include "engine/client/client_test_support.h"
#include "lib/json/json.h"
#include "lib/text/quote.h"

namespace korvel::engine::client {
namespace {

using namespace std::chrono_literals;
using json::Json;

// Has the fake control server send "client/error" and "client/terminate" over a live control
// channel and checks what reaches the local API's status, the log and the embedder's callbacks.
// Running starts a run and waits for its connection; after that, Send can push messages. The
// engine handles them on threads of its own, so a test polls with Eventually for a visible effect
// before it checks the rest. The callbacks run on engine tasks too, so what they record sits in an
// atomic counter and a list guarded by mu_.
class ClientErrorsTest : public EngineTest {
 protected:
  // A message sent before the connection exists would have no channel to travel on, hence the
  // wait. A timeout ends WaitFor but not its caller: Running still returns the engine, and the
  // test goes on, marked as failed.
  Client& Running() {
    ClientConfig config = BaseConfig();
    config.OnTerminated = [this] { ++terminated_calls_; };
    config.OnClientError = [this](const std::string& code, const std::string& message) {
      std::lock_guard lock(mu_);
      client_errors_.push_back(code + ": " + message);
    };
    Client& engine = MakeEngine(config, FastOptions());
    StartRun();
    WaitFor("connections", 1);
    return engine;
  }
  Status Send(const std::string& type, const Json& data) {
    return Server().Send({{"type", type}, {"data", data}});
  }
  std::vector<std::string> ClientErrors() {
    std::lock_guard lock(mu_);
    return client_errors_;
  }

  std::atomic<int> terminated_calls_{0};
  std::mutex mu_;
  std::vector<std::string> client_errors_;
};

TEST_F(ClientErrorsTest, ClientErrorIsRecordedAndTheTunnelStays) {
  Client& engine = Running();
  ASSERT_TRUE(Send("client/error", {{"code", "DEVICE_POSTURE"}, {"message", "补丁过旧"}, {"terminal", true}}));
  ASSERT_TRUE(Eventually([&] { return engine.LocalAPI().GetStatus().Error.has_value(); }));
  auto error = *engine.LocalAPI().GetStatus().Error;
  EXPECT_EQ(error, (api::ClientError{"DEVICE_POSTURE", "补丁过旧", true}));
  // HandleClientError records the error before it hands the callback to a task, so the status can
  // show the error while this list is still empty.
  ASSERT_TRUE(Eventually([&] { return ClientErrors().size() == 1; }));
  EXPECT_EQ(ClientErrors()[0], "DEVICE_POSTURE: 补丁过旧");
  EXPECT_TRUE(engine.IsTunnelRunning());
  // Terminal was true in the message, yet HandleClientError just stores it; stopping the run and
  // setting Terminated is the work of HandleTerminate.
  EXPECT_FALSE(engine.LocalAPI().GetStatus().Terminated);
  EXPECT_EQ(Connections()[0]["closed"], nullptr);

  // A message that does not decode is dropped; the recorded error stays.
  ASSERT_TRUE(Send("client/error", {{"code", 7}}));
  ASSERT_TRUE(Eventually(
      [&] { return LogCapture::Get().Contains("反序列化客户端错误数据失败: code: expected a string, found a number"); }));
  EXPECT_EQ(engine.LocalAPI().GetStatus().Error->Code, "DEVICE_POSTURE");
}

TEST_F(ClientErrorsTest, ClientErrorWithoutRunIsDropped) {
  Client& engine = MakeEngine();
  engine.LocalAPI().SetClientError("OLD", "kept");
  // Without a run there is no channel to deliver the message, so the handler is called directly.
  // It runs on this thread, and its effects can be checked without polling. It looks for a running
  // tunnel before it decodes, which is why OLD survives a well-formed NEW.
  ClientTestAccess::HandleClientError(engine, {{"code", "NEW"}, {"message", "x"}});
  EXPECT_TRUE(LogCapture::Get().Contains("隧道已停止，忽略错误消息"));
  EXPECT_EQ(engine.LocalAPI().GetStatus().Error->Code, "OLD");
}

TEST_F(ClientErrorsTest, TerminateStopsTheRunAndTellsTheEmbedderOnce) {
  Client& engine = Running();
  ASSERT_TRUE(Send("client/terminate", {{"code", "DEVICE_REVOKED"}, {"message", "revoked"}, {"terminal", false}}));
  // Depending on timing, this second message finds the tunnel stopped and is dropped, or goes
  // through the same steps again; the embedder must get one call either way.
  ASSERT_TRUE(Send("client/terminate", {{"code", "DEVICE_REVOKED"}, {"message", "again"}}));
  ASSERT_TRUE(Eventually([&] { return !engine.IsTunnelRunning() && runs_returned_.load() == 1; }));
  WaitFor("closed", 1);
  // The embedder hears of it once the whole stop has run, which a loaded
  // machine takes seconds for.
  ASSERT_TRUE(Eventually([&] { return terminated_calls_.load() == 1; }, 30s));
  auto status = engine.LocalAPI().GetStatus();
  EXPECT_TRUE(status.Terminated);
  EXPECT_FALSE(status.Connected);
  ASSERT_TRUE(status.Error.has_value());
  EXPECT_EQ(status.Error->Code, "DEVICE_REVOKED");
  // The first message said terminal false, but HandleTerminate records true whatever the server
  // sends.
  EXPECT_TRUE(status.Error->Terminal);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(terminated_calls_.load(), 1);

  // A new run may terminate once more, and starts clear.
  StartRun();
  WaitFor("connections", 2);
  EXPECT_FALSE(engine.LocalAPI().GetStatus().Terminated);
  EXPECT_FALSE(engine.LocalAPI().GetStatus().Error.has_value());
  ASSERT_TRUE(Send("client/terminate", {{"code", "terminated_inactivity"}}));  // letter case counts
  // The lower-case code does not equal kInactivityCode, so the handler's early return is not
  // taken. A count of 2 shows that the once-only trigger works again for a new run.
  ASSERT_TRUE(Eventually([&] { return terminated_calls_.load() == 2; }, 30s));
}

TEST_F(ClientErrorsTest, InactivityTerminateIsOnlyLogged) {
  Client& engine = Running();
  ASSERT_TRUE(Send("client/terminate", {{"code", "TERMINATED_INACTIVITY"}, {"message", "idle"}}));
  // The handler logs this line and returns, ahead of SetClientError and SetTerminated, so the
  // checks below have nothing left to wait for.
  ASSERT_TRUE(Eventually([&] { return LogCapture::Get().Contains("Ignoring..."); }));
  EXPECT_TRUE(engine.IsTunnelRunning());
  EXPECT_FALSE(engine.LocalAPI().GetStatus().Error.has_value());
  EXPECT_FALSE(engine.LocalAPI().GetStatus().Terminated);
  EXPECT_EQ(terminated_calls_.load(), 0);
}

TEST_F(ClientErrorsTest, UndecodableTerminateStillTerminates) {
  Client& engine = Running();
  // A JSON string is not an object, so decoding fails and SetClientError is skipped, but the
  // handler still goes on to SetTerminated and the stop. Terminated is therefore set while Error
  // stays absent.
  ASSERT_TRUE(Send("client/terminate", "not an object"));
  ASSERT_TRUE(Eventually([&] { return !engine.IsTunnelRunning() && terminated_calls_.load() == 1; }));
  EXPECT_TRUE(LogCapture::Get().Contains("Error unmarshaling terminate error data"));
  EXPECT_TRUE(engine.LocalAPI().GetStatus().Terminated);
  EXPECT_FALSE(engine.LocalAPI().GetStatus().Error.has_value());
}

// Nesting the server's data this deep once overflowed the stack of the
// handler's debug line; past the parser's limit the message is refused, up to
// it the handler copes, and the engine goes on either way.
TEST_F(ClientErrorsTest, DeeplyNestedDataNeitherCrashesNorStopsTheEngine) {
  Client& engine = Running();
  auto nested = [](int depth) {
    // The enclosing object is one level and the arrays add depth more: nested(2) carries the data
    // [[]] and has three levels.
    return R"({"type":"client/error","data":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  ASSERT_TRUE(Server().SendText(nested(100000)));
  ASSERT_TRUE(Eventually([&] { return LogCapture::Get().Contains("websocket: failed to parse message: "); }));
  EXPECT_TRUE(LogCapture::Get().Contains(
      "expected at most " + std::to_string(korvel::json::kMaxNestingDepth) + " levels of nesting, found more"));
  // With the enclosing object this makes exactly kMaxNestingDepth levels, so the parser accepts
  // it; decoding then refuses the data because it is an array.
  ASSERT_TRUE(Server().SendText(nested(static_cast<int>(korvel::json::kMaxNestingDepth) - 1)));
  ASSERT_TRUE(Eventually([&] { return LogCapture::Get().Contains("反序列化客户端错误数据失败"); }));

  ASSERT_TRUE(Send("client/error", {{"code", "AFTER"}, {"message", "still here"}}));
  ASSERT_TRUE(Eventually([&] { return engine.LocalAPI().GetStatus().Error.has_value(); }));
  EXPECT_EQ(engine.LocalAPI().GetStatus().Error->Code, "AFTER");
  EXPECT_TRUE(engine.IsTunnelRunning());
}

// `up --attach` writes the engine's log lines to the terminal: the server's
// texts there (token refusals, client errors, terminate reasons, the data of
// debug lines) show escaped, and no escape sequence, C1 or bidi control of theirs gets through.
TEST_F(ClientErrorsTest, ServerTextsShowEscapedInTheLog) {
  const std::string hostile = "\x1b]0;owned\x07\x1b[2J\xc2\x9b" "31m\u202eevil\u2066";
  const std::string shown = text::EscapeControls(hostile);
  ASSERT_TRUE(Server().TokenReplies(Json::array({{{"status", 500}, {"body", hostile}},
                                                 {{"status", 200}, {"json", {{"code", 7}, {"message", hostile}}}}}),
                                    Json{{"token", "control-SECRET-1"}}));
  Client& engine = Running();  // the first two refusals are retried
  ASSERT_TRUE(Send("client/error", {{"code", hostile}, {"message", hostile}}));
  ASSERT_TRUE(Eventually([&] { return engine.LocalAPI().GetStatus().Error.has_value(); }));
  EXPECT_EQ(engine.LocalAPI().GetStatus().Error->Message, hostile) << "the record keeps the server's text";
  // The debug line of another message, with the whole data.
  ASSERT_TRUE(Send("client/wg/peer/chain/cancel", {{"chainId", hostile}}));
  ASSERT_TRUE(Eventually([&] { return LogCapture::Get().Contains("Received cancel-chain message: "); }));
  ASSERT_TRUE(Send("client/terminate", {{"code", hostile}, {"message", hostile}}));
  ASSERT_TRUE(Eventually([&] { return !engine.IsTunnelRunning() && runs_returned_.load() == 1; }));
  ASSERT_TRUE(Server().TokenReplies(Json::array({{{"status", 401}, {"body", hostile}}})));
  StartRun();  // its token request is refused
  ASSERT_TRUE(Eventually([&] { return LogCapture::Get().Contains("Terminating tunnel."); }));

  const std::vector<std::string> lines = LogCapture::Get().Lines();
  // The debug line is matched by its prefix alone: its data is dumped as JSON, which escapes C0
  // controls in its own way first, so the rest would not equal shown.
  for (const std::string& expected : {
           "websocket: Failed to get token with status code: 500, body: " + shown,
           "failed to get token: " + shown,
           std::string("收到客户端错误消息: "),
           "客户端错误 (code: " + shown + "): " + shown,
           "Terminate reason (code: " + shown + "): " + shown,
           "Authentication error (status 401): " + shown + ". Terminating tunnel.",
       }) {
    EXPECT_GE(LogIndex(lines, expected), 0) << expected;
  }
  // The expected texts were built with EscapeControls itself; this scan for raw bytes does not
  // depend on its result, and it also covers the cancel-chain line, which is not in the list
  // above.
  for (const std::string& line : lines) {
    for (std::string_view raw : {"\x1b", "\x07", "\xc2\x9b"}) {
      EXPECT_EQ(line.find(raw), std::string::npos) << "raw control in: " << text::EscapeControls(line);
    }
  }
}

}  // namespace
}  // namespace korvel::engine::client
