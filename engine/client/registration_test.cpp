// Registration on the control channel and the end of a run whose
// credentials the server refuses.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "engine/client/client_test_support.h"

namespace korvel::engine::client {
namespace {

using namespace std::chrono_literals;
using json::Json;

// Checks what the engine sends when its control channel connects, when a reconnect repeats it, and
// how a run ends, by a normal stop or by refused credentials. The tests start runs against a test
// server and read back the messages, connections and token requests it recorded. These records
// grow over all runs of a test, so a second registration is waited for as count 2 and read at
// index 1. Where something must not happen, a test sleeps past the time it would have taken and
// counts again.
bool IsChainId(const Json& value) {
  return value.is_string() && RE2::FullMatch(value.get<std::string>(), "[0-9a-f]{16}");
}

// Eight random bytes, each written as two hex digits, give the sixteen characters.
TEST(ChainIdTest, SixteenHexDigitsAndFresh) {
  std::string a = GenerateChainId(), b = GenerateChainId();
  EXPECT_TRUE(IsChainId(a)) << a;
  EXPECT_NE(a, b);
}

TEST_F(EngineTest, RegistersOnceAndRequestsExitNodes) {
  std::atomic<int> registered{0};
  ClientConfig config = BaseConfig();
  // Runs on a task of its own after the registration was sent, so the counter is atomic and the
  // test polls for it.
  config.OnRegistered = [&] { ++registered; };
  Client& engine = MakeEngine(config, FastOptions());
  engine.SetFingerprint({{"hostname", "box"}});
  engine.SetPostures({{"firewall", true}});
  StartRun();
  WaitFor("messages", 1, "client/wg/register");
  // Needs no polling: the engine sets the status before it sends the registration that was just
  // waited for.
  EXPECT_TRUE(engine.LocalAPI().GetStatus().Connected);
  ASSERT_TRUE(Eventually([&] { return registered.load() == 1; }));

  Json registration = Messages("client/wg/register")[0]["data"];
  // A 32-byte key in padded Base64 takes 4 * ((32 + 2) / 3) = 4 * 11 = 44 characters.
  EXPECT_EQ(registration["publicKey"].get<std::string>().size(), 44u);
  EXPECT_EQ(registration["relay"], false);
  EXPECT_EQ(registration["version"], "1.5.2");
  EXPECT_EQ(registration["agent"], "Korvel CLI");
  EXPECT_EQ(registration["clientVersion"], "1.5.2");
  EXPECT_EQ(registration["clientAgent"], "Korvel CLI");
  EXPECT_EQ(registration["userToken"], kUserToken);
  EXPECT_EQ(registration["fingerprint"], Json({{"hostname", "box"}}));
  EXPECT_EQ(registration["postures"], Json({{"firewall", true}}));
  EXPECT_EQ(registration["backwardsCompatible"], true);
  EXPECT_FALSE(registration.contains("pingResults"));
  EXPECT_TRUE(IsChainId(registration["chainId"]));

  // The ping request repeats with one chain id, at most ten times.
  WaitFor("messages", 10, "client/ping/request");
  // Leaves time for an eleventh request to show up, if the sender did not stop at its limit.
  std::this_thread::sleep_for(150ms);
  Json requests = Messages("client/ping/request");
  EXPECT_EQ(requests.size(), 10u);
  EXPECT_TRUE(IsChainId(requests[0]["data"]["chainId"]));
  for (const auto& request : requests) EXPECT_EQ(request["data"], requests[0]["data"]);
  // The registration draws an id of its own and does not reuse the one of the ping request.
  EXPECT_NE(requests[0]["data"]["chainId"], registration["chainId"]);
}

TEST_F(EngineTest, RelayFlagFollowsHolePunchingAndForcedRelay) {
  struct Case {
    // The flag is false in one combination only: hole punching on and relay not forced. Without
    // hole punching the relay is the only way left, so forcing it makes no difference.
    bool holepunch, force_relay, relay;
  } cases[] = {{false, false, true}, {false, true, true}, {true, false, false}, {true, true, true}};
  Client& engine = MakeEngine();
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("holepunch={} forceRelay={}", c.holepunch, c.force_relay));
    TunnelConfig tunnel = BaseTunnel();
    tunnel.Holepunch = c.holepunch;
    tunnel.ForceRelay = c.force_relay;
    StartRun(tunnel);
    // One engine makes all four runs and the server keeps every message, so the third case waits
    // for 3 registrations and reads index 2.
    WaitFor("messages", ++index, "client/wg/register");
    EXPECT_EQ(Messages("client/wg/register")[index - 1]["data"]["relay"], c.relay);
    ASSERT_TRUE(engine.StopTunnel());
  }
}

TEST_F(EngineTest, RunWithInitialFactsRegistersWithThemAndLaterRunsKeepThem) {
  Client& engine = MakeEngine();
  TunnelConfig tunnel = BaseTunnel();
  tunnel.InitialFingerprint = Json{{"hostname", "first"}};
  StartRun(tunnel);
  WaitFor("messages", 1, "client/wg/register");
  ASSERT_TRUE(engine.StopTunnel());
  StartRun(BaseTunnel());  // no facts of its own
  WaitFor("messages", 2, "client/wg/register");
  Json second = Messages("client/wg/register")[1]["data"];
  // The engine keeps the facts, not the run, so a run that brings none registers with the earlier
  // ones.
  EXPECT_EQ(second["fingerprint"], Json({{"hostname", "first"}}));
  // Postures that were never set go out as an empty object, not as null.
  EXPECT_EQ(second["postures"], Json::object());
}

TEST_F(EngineTest, ReconnectWhilePingRequestRepeatsDoesNotRegisterAgain) {
  EngineOptions options = FastOptions();
  // Long enough that the sender is still between its first and second send when the connection
  // drops. A running sender makes the new connection skip both the request and the registration,
  // and no repeat falls due before the counts below.
  options.ping_request_interval = 1s;
  MakeEngine(BaseConfig(), std::move(options));
  StartRun();
  WaitFor("messages", 1, "client/wg/register");
  WaitFor("messages", 1, "client/ping/request");
  ASSERT_TRUE(Server().Drop(1001));
  WaitFor("connections", 2);
  std::this_thread::sleep_for(200ms);  // well past the register delay
  EXPECT_EQ(Messages("client/wg/register").size(), 1u);
  EXPECT_EQ(Messages("client/ping/request").size(), 1u);
}

// Senders that ran out of sends are over: the next connection registers anew.
TEST_F(EngineTest, ReconnectAfterTheSendsRanOutRegistersAgain) {
  EngineOptions options = FastOptions();
  options.ping_request_interval = 10ms;
  options.ping_request_max_sends = 2;
  MakeEngine(BaseConfig(), std::move(options));
  StartRun();
  WaitFor("messages", 1, "client/wg/register");
  // Waits for the sender's own end, not for its second message: as long as it counts as running, a
  // reconnect would not register again.
  ASSERT_TRUE(Eventually([] {
    return LogCapture::Get().Contains("SendMessageInterval timed out after 2 attempts for message type: client/ping/request");
  }));
  ASSERT_TRUE(Server().Drop(1001));
  WaitFor("connections", 2);
  WaitFor("messages", 2, "client/wg/register");
  // Two requests came from the first connection, so the third proves that the new one started a
  // sender of its own.
  WaitFor("messages", 3, "client/ping/request");
}

// Every normal stop tells the server first, while the channel is open.
TEST_F(EngineTest, StopSaysDisconnectingBeforeTheChannelCloses) {
  Client& engine = MakeEngine();
  StartRun();
  WaitFor("messages", 1, "client/wg/register");
  ASSERT_TRUE(engine.StopTunnel());
  WaitFor("closed", 1);
  Json goodbyes = Messages("client/disconnecting");
  ASSERT_EQ(goodbyes.size(), 1u);
  EXPECT_EQ(goodbyes[0]["data"], Json::object());
  // Both times are the server's: the message must not be later than the close of its connection.
  EXPECT_LE(goodbyes[0]["time"].get<double>(), Connections()[0]["closed"].get<double>());
  engine.Close();  // once per run
  EXPECT_EQ(Messages("client/disconnecting").size(), 1u);
}

TEST_F(EngineTest, RefusedCredentialsEndTheRun) {
  // The callbacks run on a task of the engine while the test polls the list, so both sides take
  // the lock.
  std::mutex mu;
  std::vector<std::string> calls;
  ClientConfig config = BaseConfig();
  config.OnAuthError = [&](int status, const std::string& message) {
    std::this_thread::sleep_for(50ms);  // OnTerminated must still wait for it
    std::lock_guard lock(mu);
    calls.push_back(fmt::format("auth {} {}", status, message));
  };
  config.OnTerminated = [&] {
    std::lock_guard lock(mu);
    calls.push_back("terminated");
  };
  Client& engine = MakeEngine(config, FastOptions());
  ASSERT_TRUE(Server().TokenReplies(Json::array({{{"status", 401}, {"body", "device unknown"}}})));
  StartRun();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return calls.size() == 2;
  }));
  // One task stops the run, calls OnAuthError and then reports the termination. The sleep in the
  // first callback would let a termination sent from elsewhere overtake it and turn the order
  // around.
  EXPECT_EQ(calls, (std::vector<std::string>{"auth 401 device unknown", "terminated"}));
  EXPECT_FALSE(engine.IsTunnelRunning());
  ASSERT_TRUE(Eventually([&] { return runs_returned_.load() == 1; }));
  auto status = engine.LocalAPI().GetStatus();
  EXPECT_TRUE(status.Terminated);
  ASSERT_TRUE(status.Error.has_value());
  // The code is the same for every refused credential; the server's text is passed on unchanged as
  // the message.
  EXPECT_EQ(*status.Error, (api::ClientError{"AUTH_EXPIRED", "device unknown", false}));
  // The stopped run asks for no further token.
  std::this_thread::sleep_for(300ms);
  auto tokens = Server().TokenRequests();
  ASSERT_TRUE(tokens);
  EXPECT_EQ(tokens->size(), 1u);

  // Calls the handler directly once the run is over: it must only log, as the error belongs to a
  // run that no longer exists.
  ClientTestAccess::AuthError(engine, 401, "late");
  EXPECT_TRUE(LogCapture::Get().Contains("Tunnel stopped, ignoring auth error"));
}

}  // namespace
}  // namespace korvel::engine::client
