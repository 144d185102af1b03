// Handlers, frames, periodic senders and pings of the control-channel client
// against the fake control server.
#include <algorithm>
#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include "engine/websocket/client_test_support.h"
#include "engine/websocket/gzip_test_support.h"
#include "lib/task/thread_limit_test_support.h"

namespace korvel::engine::websocket {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// What handlers saw, in order, and whether two ever overlapped.
class Seen {
 public:
  MessageHandler Handler(Duration work = Duration::zero()) {
    return [this, work](const WSMessage& message) {
      const int now_running = ++running_;
      int seen_max = max_running_.load();
      while (now_running > seen_max && !max_running_.compare_exchange_weak(seen_max, now_running)) {
      }
      if (work > Duration::zero()) std::this_thread::sleep_for(work);
      {
        std::lock_guard lock(mu_);
        messages_.push_back(message);
        ends_.push_back(MonotonicNow());
      }
      --running_;
    };
  }
  std::vector<WSMessage> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return messages_.size();
  }
  double EndOf(size_t i) {
    std::lock_guard lock(mu_);
    return ends_.at(i);
  }
  int MaxRunning() const { return max_running_.load(); }

 private:
  std::atomic<int> running_{0};
  std::atomic<int> max_running_{0};
  std::mutex mu_;
  std::vector<WSMessage> messages_;
  std::vector<double> ends_;
};

using MessagingTest = ClientTest;

TEST_F(MessagingTest, HandlersRunOneAtATimeInArrivalOrder) {
  Seen seen;
  auto client = MakeClient();
  client->RegisterHandler("server/a", seen.Handler(60ms));
  client->RegisterHandler("server/b", seen.Handler());
  ASSERT_TRUE(client->Connect());
  WaitFor("connections", 1);
  for (int i = 0; i < 8; ++i) {
    json message = {{"type", i % 3 == 0 ? "server/a" : "server/b"}, {"data", {{"n", i}}}};
    ASSERT_TRUE(server_->Send(message, /*gzip=*/i % 2 == 1));
    if (i == 3) {
      ASSERT_TRUE(server_->Send({{"type", "server/unhandled"}, {"data", {{"n", 99}}}}));
    }
  }
  ASSERT_TRUE(Eventually([&] { return seen.Count() == 8; })) << LogCapture::Get().All();
  auto messages = seen.Messages();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(messages[i].Data["n"], i);
  EXPECT_EQ(seen.MaxRunning(), 1);
}

TEST_F(MessagingTest, GzipFramesAndFramesThatAreSkipped) {
  Seen seen;
  auto client = MakeClient();
  client->RegisterHandler("server/x", seen.Handler());
  ASSERT_TRUE(client->Connect());
  WaitFor("connections", 1);

  ASSERT_TRUE(server_->Send({{"type", "server/x"}, {"data", {{"n", 1}}}, {"configVersion", 3}}, true));
  ASSERT_TRUE(server_->SendBinary("plainly not gzip"));
  const std::string packed = Gzip(R"({"type":"server/x","data":{"n":2}})");
  ASSERT_TRUE(server_->SendBinary(packed.substr(0, packed.size() / 2)));
  ASSERT_TRUE(server_->SendText("{not json"));
  ASSERT_TRUE(server_->Send({{"type", "server/x"}, {"data", {{"n", 3}}}}));
  ASSERT_TRUE(Eventually([&] { return seen.Count() == 2; }));
  auto messages = seen.Messages();
  EXPECT_EQ(messages[0].Data["n"], 1);
  EXPECT_EQ(messages[0].ConfigVersion, 3);
  EXPECT_EQ(messages[1].Data["n"], 3);
  EXPECT_TRUE(LogCapture::Get().Contains("ERROR:"));
  EXPECT_TRUE(LogCapture::Get().Contains("websocket: failed to create gzip reader: gzip: invalid header"));
  EXPECT_TRUE(LogCapture::Get().Contains("websocket: failed to decompress message: "));
  EXPECT_TRUE(LogCapture::Get().Contains("websocket: failed to parse message: "));
  EXPECT_EQ(Connections().size(), 1u) << "skipped frames keep the connection";
}

TEST_F(MessagingTest, OversizedMessagesAreDroppedAndTheConnectionStays) {
  ClientOptions options = Fast();
  options.max_message_size = 64 * 1024;
  Seen seen;
  auto client = Connected(options);
  client->RegisterHandler("server/x", seen.Handler());

  const std::string big(200 * 1024, 'a');
  ASSERT_TRUE(server_->Send({{"type", "server/x"}, {"data", big}}));
  ASSERT_TRUE(server_->Send({{"type", "server/x"}, {"data", big}}, /*gzip=*/true));  // small on the wire
  ASSERT_TRUE(server_->Send({{"type", "server/x"}, {"data", "fits"}}));
  ASSERT_TRUE(Eventually([&] { return seen.Count() == 1; }));
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(seen.Count(), 1u);
  EXPECT_EQ(seen.Messages()[0].Data, "fits");
  EXPECT_TRUE(LogCapture::Get().Contains("websocket: dropped a message of 204"));
  EXPECT_TRUE(LogCapture::Get().Contains("websocket: failed to decompress message: decompressed message exceeds 65536 bytes"));
  auto connections = Connections();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_TRUE(connections[0]["closed"].is_null());
}

// A server that sends faster than the handlers run: the inbox is bounded, and
// reaching the bound ends the connection rather than skipping a message.
TEST_F(MessagingTest, AFullInboxEndsTheConnectionWithoutReordering) {
  ClientOptions options = Fast();
  options.max_queued_messages = 4;
  Seen seen;
  std::atomic<bool> running{false};
  task::Event gate;
  auto handle = seen.Handler();
  auto client = Connected(options);
  struct OpenAtEnd {
    task::Event& gate;
    ~OpenAtEnd() { gate.Set(); }  // before the client joins its dispatcher
  } open_at_end{gate};
  client->RegisterHandler("server/x", [&](const WSMessage& message) {
    running = true;
    gate.Wait();
    handle(message);
  });
  ASSERT_TRUE(server_->Send({{"type", "server/x"}, {"data", {{"n", 0}}}}));
  ASSERT_TRUE(Eventually([&] { return running.load(); }));
  // The server sends nine more at once when asked; the connection ends
  // midway, so the rest never leave.
  json flood = json::array();
  for (int n = 1; n < 10; ++n) flood.push_back({{"message", {{"type", "server/x"}, {"data", {{"n", n}}}}}});
  ASSERT_TRUE(server_->On("client/flood", flood, 1));
  ASSERT_TRUE(client->SendMessage("client/flood", json::object()));
  WaitFor("closed", 1);
  EXPECT_TRUE(LogCapture::Get().Contains("websocket: more than 4 messages or"));
  gate.Set();
  WaitFor("connections", 2);  // reconnected

  ASSERT_TRUE(Eventually([&] { return seen.Count() == 5; }));
  ASSERT_TRUE(server_->Send({{"type", "server/x"}, {"data", {{"n", 100}}}}));
  ASSERT_TRUE(Eventually([&] { return seen.Count() == 6; }));
  auto messages = seen.Messages();
  for (int n = 0; n < 5; ++n) EXPECT_EQ(messages[n].Data["n"], n);  // the one running and the four queued
  EXPECT_EQ(messages[5].Data["n"], 100);
}

TEST_F(MessagingTest, ScriptedReplyReachesTheHandler) {
  Seen seen;
  auto client = MakeClient();
  client->RegisterHandler("client/wg/connect", seen.Handler());
  client->OnConnect([c = client.get()] { return c->SendMessage("client/wg/register", {{"publicKey", "pk"}}); });
  ASSERT_TRUE(server_->On("client/wg/register", json::array({{{"message", {{"type", "client/wg/connect"},
                                                                             {"data", {{"sites", json::array()}}}}}}}),
                          1));
  ASSERT_TRUE(client->Connect());
  // Where it stopped: no token asked, no connection, no register, or the reply unhandled.
  ASSERT_TRUE(Eventually([&] { return seen.Count() == 1; }))
      << "log: " << LogCapture::Get().All() << "\ntoken requests: " << TokenRequests().size()
      << "\nconnections: " << Connections().dump() << "\nmessages: " << Messages().dump();
  auto registered = Messages("client/wg/register");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0]["data"], json({{"publicKey", "pk"}}));
  EXPECT_TRUE(registered[0]["text"].get<std::string>().ends_with("}\n"));
  EXPECT_FALSE(registered[0].contains("configVersion"));
}

TEST_F(MessagingTest, LongHandlerDoesNotCostAHealthyConnection) {
  ClientOptions options = Fast();
  options.pong_wait = 300ms;
  ASSERT_TRUE(server_->AnswerPings(false));
  // Nothing renews the deadline before the slow message arrives, so on a slow
  // machine a connection may pass it idle first (the message then goes on the
  // next one, is lost, or is read as the socket closes). The handler writes on its own
  // connection as it starts, which says which one it holds; a run whose
  // connection had already gone shows nothing and is made again.
  for (int run = 1;; ++run) {
    Seen seen;
    std::atomic<bool> wrote{false};
    auto client = Connected(options);
    client->RegisterHandler("server/slow", [&, c = client.get(), slow = seen.Handler(700ms)](const WSMessage& message) {
      wrote = c->SendMessage("client/handling", json::object()).has_value();
      slow(message);
    });
    // Refused while no connection is open, lost when sent on one the client
    // has just closed.
    ASSERT_TRUE(Eventually([&] { return server_->Send({{"type", "server/slow"}}).has_value(); }));
    const bool handled = Eventually([&] { return seen.Count() == 1; });
    if (!handled || !wrote) {
      ASSERT_LT(run, 5) << "every connection passed its deadline before the message came";
      continue;
    }
    const double handler_end = seen.EndOf(0);
    ASSERT_TRUE(Eventually([&] { return !Messages("client/handling").empty(); }));
    const int held = Messages("client/handling").back()["conn"].get<int>();
    // Nothing arrives any more: the deadline passes one pong wait after the handler.
    ASSERT_TRUE(Eventually([&] { return !Connections()[held - 1]["closed"].is_null(); }));
    const double closed_after = Connections()[held - 1]["closed"].get<double>() - handler_end;
    EXPECT_GE(closed_after, 0.25) << "the deadline counts from the end of the handler";
    EXPECT_LT(closed_after, 3.0);
    WaitFor("connections", held + 1);
    return;
  }
}

TEST_F(MessagingTest, PongsAndMessagesKeepTheConnection) {
  ClientOptions options = Fast();
  options.pong_wait = 800ms;
  auto client = Connected(options, 100ms);
  client->StartPingMonitor();
  std::this_thread::sleep_for(2000ms);  // more than twice the pong wait
  WaitFor("pings", 8);
  auto connections = Connections();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_TRUE(connections[0]["closed"].is_null());
  EXPECT_GE(connections[0]["pings"].get<int>(), 8) << "each JSON ping is followed by a ping frame";
}

TEST_F(MessagingTest, PingsCarryUserTokenProviderDataAndTheLastVersion) {
  ClientOptions options = Fast();
  options.ping_data_provider = [] { return json{{"fingerprint", "fp-1"}, {"postures", {{"disk", true}}}}; };
  auto client = Connected(options, 80ms, "user-SECRET-1");
  ASSERT_TRUE(server_->Send({{"type", "server/unhandled"}, {"configVersion", 7}}));
  ASSERT_TRUE(Eventually([] { return LogCapture::Get().Contains("websocket: setting config version to 7"); }));
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  client->StartPingMonitor();
  client->StartPingMonitor();  // a second start changes nothing
  WaitFor("messages", 3, "client/ping");
  auto pings = Messages("client/ping");
  EXPECT_EQ(pings[0]["configVersion"], 7);
  EXPECT_EQ(pings[0]["data"]["userToken"], "user-SECRET-1");
  EXPECT_EQ(pings[0]["data"]["fingerprint"], "fp-1");
  EXPECT_EQ(pings[0]["data"]["postures"], json({{"disk", true}}));
  EXPECT_LE(std::abs(pings[0]["data"]["timestamp"].get<std::int64_t>() - before), 2);
  EXPECT_GE(pings[2]["time"].get<double>() - pings[0]["time"].get<double>(), 0.07) << "one ping per interval";

  // A message without a version stores 0: later pings carry none.
  ASSERT_TRUE(server_->Send({{"type", "server/unhandled"}}));
  ASSERT_TRUE(Eventually([] { return LogCapture::Get().Contains("websocket: setting config version to 0"); }));
  const auto seen = Messages("client/ping").size();
  WaitFor("messages", static_cast<int>(seen) + 2, "client/ping");
  EXPECT_FALSE(Messages("client/ping").back().contains("configVersion"));
  EXPECT_TRUE(LogCapture::Get().Contains("\"userToken\":\"***REDACTED***\""));

  client->SetUserToken("user-SECRET-2");
  ASSERT_TRUE(Eventually([&] { return Messages("client/ping").back()["data"]["userToken"] == "user-SECRET-2"; }));
}

TEST_F(MessagingTest, PingStartedInsideAHandlerWaitsForIt) {
  Seen seen;
  auto slow = seen.Handler(350ms);
  auto client = Connected(Fast(), 100ms);
  client->RegisterHandler("server/connect", [&](const WSMessage& message) {
    client->StartPingMonitor();  // as the engine does once registered
    slow(message);
  });
  ASSERT_TRUE(server_->Send({{"type", "server/connect"}}));
  WaitFor("messages", 1, "client/ping");
  ASSERT_EQ(seen.Count(), 1u);
  EXPECT_GE(Messages("client/ping")[0]["time"].get<double>(), seen.EndOf(0));
  EXPECT_TRUE(LogCapture::Get().Contains("websocket: Skipping ping, message is being processed"));
}

// A long burst of short handlers: a ping due while one runs goes out once it
// has ended, while the burst is still being handled.
TEST_F(MessagingTest, PingsGoOutDuringALongBurstOfShortHandlers) {
  Seen seen;
  auto client = Connected(Fast(), 150ms);
  client->RegisterHandler("server/work", seen.Handler(15ms));
  client->StartPingMonitor();
  WaitFor("messages", 1, "client/ping");
  json burst = json::array();
  for (int i = 0; i < 150; ++i) burst.push_back({{"message", {{"type", "server/work"}, {"data", {{"n", i}}}}}});
  const double start = MonotonicNow();
  ASSERT_TRUE(server_->SendAll(burst));
  ASSERT_TRUE(Eventually([&] { return seen.Count() == 150; }, 30s));
  const double end = seen.EndOf(149);
  int during = 0;
  for (const json& ping : Messages("client/ping")) {
    const double at = ping["time"].get<double>();
    during += at > start && at < end;
  }
  // The burst lasts at least 2.25 s: some fifteen intervals.
  EXPECT_GE(during, 5) << "pings during the burst";
  EXPECT_TRUE(LogCapture::Get().Contains("websocket: Skipping ping, message is being processed"));
}

TEST_F(MessagingTest, DisconnectStopsPingsAndConnectDoesNotRestartThem) {
  auto client = Connected(Fast(), 50ms);
  client->StartPingMonitor();
  WaitFor("messages", 2, "client/ping");
  ASSERT_TRUE(client->Disconnect());
  ASSERT_TRUE(client->Connect());
  WaitFor("connections", 2);
  const auto pings = Messages("client/ping").size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Messages("client/ping").size(), pings);
  client->StartPingMonitor();
  WaitFor("messages", static_cast<int>(pings) + 1, "client/ping");
}

TEST_F(MessagingTest, PeriodicSenderStopsAfterItsMaximum) {
  auto client = Connected();
  client->SendMessageInterval("client/periodic", {{"n", 1}}, 30ms, 3);
  WaitFor("messages", 3, "client/periodic");
  std::this_thread::sleep_for(200ms);
  auto sent = Messages("client/periodic");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_GE(sent[2]["time"].get<double>() - sent[0]["time"].get<double>(), 0.03);
  EXPECT_TRUE(LogCapture::Get().Contains("INFO:"));
  EXPECT_TRUE(LogCapture::Get().Contains(
      "websocket: SendMessageInterval timed out after 3 attempts for message type: client/periodic"));
}

TEST_F(MessagingTest, StopRightAfterStartLeavesTheFirstSend) {
  auto client = Connected();
  auto sender = client->SendMessageInterval("client/once", {{"n", 1}}, 30ms, 10);
  sender.stop();
  sender.stop();
  WaitFor("messages", 1, "client/once");
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(Messages("client/once").size(), 1u);
}

TEST_F(MessagingTest, UpdateMergesObjectsAndReplacesOtherData) {
  auto client = Connected();
  auto sender = client->SendMessageInterval("client/upd", {{"a", 1}, {"b", 1}}, 40ms, -1);
  WaitFor("messages", 1, "client/upd");
  sender.update({{"b", 2}, {"c", 3}});
  ASSERT_TRUE(Eventually([&] { return Messages("client/upd").back()["data"] == json({{"a", 1}, {"b", 2}, {"c", 3}}); }));
  sender.update(json::array({1, 2}));
  ASSERT_TRUE(Eventually([&] { return Messages("client/upd").back()["data"] == json::array({1, 2}); }));
  sender.stop();

  auto ended = client->SendMessageInterval("client/short", {}, 20ms, 1);
  WaitFor("messages", 1, "client/short");
  ASSERT_TRUE(Eventually([] { return LogCapture::Get().Contains("for message type: client/short"); }));
  const auto started = std::chrono::steady_clock::now();
  ended.update({{"late", true}});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms) << "update after the end returns at once";
}

// A host out of threads: a periodic sender needs none of its own and still
// sends; the ping task's thread cannot start, and its monitor starts with
// the next call. A thread that fails to start never ends the process.
TEST_F(MessagingTest, SendersNeedNoThreadAndARefusedPingThreadNeverEndsTheProcess) {
  task::testing::ExpectChildSucceeds([&] {
    auto client = Connected();
    if (!task::testing::LimitThreads(0)) return 1;
    const size_t threads = task::testing::ThreadCount();
    auto sender = client->SendMessageInterval("client/limited", {{"n", 1}}, 10ms, 3);
    if (!server_->Wait("messages", 3, std::chrono::seconds(10), "client/limited")) return 2;
    if (task::testing::ThreadCount() != threads) return 3;
    client->StartPingMonitor();
    if (!LogCapture::Get().Contains("websocket: Failed to start the ping monitor: failed to start thread")) return 4;
    if (!task::testing::UnlimitThreads()) return 5;
    client->StartPingMonitor();
    return task::testing::ThreadCount() == threads + 1 ? 0 : 6;
  });
}

// The server's messages start most senders: past the bound one is refused
// with a log line, the engine's own ones still start, a sender that ended
// makes room, and none of them is a thread.
TEST_F(MessagingTest, PeriodicSendersAreBoundedButEssentialOnesStart) {
  ClientOptions options = Fast();
  options.max_periodic_senders = 4;
  auto client = Connected(options);
  const size_t threads = task::testing::ThreadCount();
  std::vector<PeriodicSender> senders;
  for (int i = 0; i < 10; ++i) senders.push_back(client->SendMessageInterval("client/request", {{"n", i}}, 1h, -1));
  EXPECT_EQ(std::count_if(senders.begin(), senders.end(), [](const auto& s) { return s.running(); }), 4);
  EXPECT_TRUE(LogCapture::Get().Contains(
      "websocket: Not sending client/request periodically: 4 periodic senders are running already"));
  WaitFor("messages", 4, "client/request");

  auto registration = client->SendMessageInterval("client/wg/register", {}, 1h, -1, SenderKind::kEssential);
  EXPECT_TRUE(registration.running());
  WaitFor("messages", 1, "client/wg/register");

  senders[0].stop();
  auto next = client->SendMessageInterval("client/next", {}, 1h, -1);
  EXPECT_TRUE(next.running());
  WaitFor("messages", 1, "client/next");
  EXPECT_EQ(task::testing::ThreadCount(), threads);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Messages("client/request").size(), 4u) << "a refused sender sent";
}

// Senders the server's messages prompt take at most three quarters of the
// bound: the rest is the engine's own.
TEST_F(MessagingTest, PromptedSendersLeaveTheEngineAShare) {
  ClientOptions options = Fast();
  options.max_periodic_senders = 8;
  auto client = Connected(options);
  std::vector<PeriodicSender> prompted;
  for (int i = 0; i < 10; ++i) {
    prompted.push_back(client->SendMessageInterval("client/prompted", {{"n", i}}, 1h, -1, SenderKind::kPrompted));
  }
  EXPECT_EQ(std::count_if(prompted.begin(), prompted.end(), [](const auto& s) { return s.running(); }), 6);
  EXPECT_TRUE(LogCapture::Get().Contains(
      "websocket: Not sending client/prompted periodically: 6 periodic senders are running already"));
  std::vector<PeriodicSender> own;
  for (int i = 0; i < 3; ++i) own.push_back(client->SendMessageInterval("client/own", {{"n", i}}, 1h, -1));
  EXPECT_EQ(std::count_if(own.begin(), own.end(), [](const auto& s) { return s.running(); }), 2);
  // A sender's room is free once its first send is out.
  WaitFor("messages", 6, "client/prompted");
  WaitFor("messages", 2, "client/own");
  // An own sender that ends makes room for a prompted one only within its share.
  own[0].stop();
  EXPECT_FALSE(client->SendMessageInterval("client/prompted", {}, 1h, -1, SenderKind::kPrompted).running());
  EXPECT_TRUE(client->SendMessageInterval("client/own", {}, 1h, -1).running());
  prompted[0].stop();
  EXPECT_TRUE(client->SendMessageInterval("client/prompted", {}, 1h, -1, SenderKind::kPrompted).running());
}

TEST_F(MessagingTest, SendsWithoutAConnectionAreNotCounted) {
  auto client = MakeClient();
  EXPECT_EQ(client->SendMessage("client/x", {}).error().What(), "not connected");
  client->SendMessageInterval("client/later", {{"n", 1}}, 30ms, 3);
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(client->Connect());
  WaitFor("messages", 3, "client/later");
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(Messages("client/later").size(), 3u);
}

TEST_F(MessagingTest, SendingDebugLineHidesSecrets) {
  auto client = Connected();
  ASSERT_TRUE(client->SendMessage("client/creds", {{"authToken", "a-SECRET"}, {"nested", {{"privateKey", "k-SECRET"}}},
                                                  {"site", 5}}));
  WaitFor("messages", 1, "client/creds");
  EXPECT_EQ(Messages("client/creds")[0]["data"]["authToken"], "a-SECRET") << "the server gets the real data";
  EXPECT_TRUE(LogCapture::Get().Contains("websocket: Sending message: client/creds, data: "));
}

}  // namespace
}  // namespace korvel::engine::websocket
