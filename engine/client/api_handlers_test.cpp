// The engine's answers to the local API, through the real socket, against the
// fake control server: connect, disconnect, exit, metadata, user token,
// just-in-time requests and the probe.
#include <gtest/gtest.h>

#include "engine/client/client_test_support.h"
#include "engine/client/local_api_test_support.h"
#include "lib/task/thread_limit_test_support.h"

namespace korvel::engine::client {
namespace {

using namespace std::chrono_literals;
using json::Json;

// Runs an engine with its local API open and talks to it as an outside caller would, while the
// fake control server records what the engine sends. The server's counts run on across engines and
// runs within a test, so expected numbers are totals.
class APIHandlersTest : public EngineTest {
 protected:
  Client& StartEngine(ClientConfig config, EngineOptions options) {
    Client& engine = MakeEngine(std::move(config), std::move(options));
    // Not an ASSERT, because GoogleTest's fatal assertions need a function that returns void.
    EXPECT_TRUE(engine.StartApi());
    return engine;
  }
  Client& StartEngine() { return StartEngine(BaseConfig(), FastOptions()); }

  // The socket path is read from a fresh BaseConfig, so an engine started with another SocketPath
  // cannot be reached through this helper.
  LocalAPIReply Call(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return CallLocalAPI(BaseConfig().SocketPath, method, path, body);
  }

  // The three members HandleConnectRequest insists on; if one were empty the request would still
  // be answered, but no run would start.
  Json Credentials() { return {{"id", "dev-1"}, {"secret", kSecret}, {"endpoint", Server().base_url()}}; }

  // Connect through the API and wait for the run's n-th registration.
  void ConnectAndRegister(const Json& request, int registrations) {
    // The 202 only says that the request was taken: the restart runs on its own task, so the
    // registration has to be waited for. A failed assertion here leaves this helper, not the
    // calling test.
    LocalAPIReply reply = Call("POST", "/connect", request);
    ASSERT_EQ(reply.status, 202) << reply.body.dump();
    ASSERT_TRUE(Eventually([&] { return Messages("client/wg/register").size() >= static_cast<size_t>(registrations); },
                           10s));
  }

  static int CountLines(std::string_view text) {
    int count = 0;
    // Adds 0 or 1 per line, so a line that holds the text twice counts once.
    for (const auto& line : LogCapture::Get().Lines()) count += line.find(text) != std::string::npos;
    return count;
  }
};

TEST_F(APIHandlersTest, ConnectRequestBecomesTheRunsSettings) {
  // One request and the settings expected from it. In the second row "often" cannot be read and
  // gives the default 3s, "1m30s" gives 90s, and forceRelay turns hole punching off although the
  // request asks for it. In the third row holepunch false has no effect, since only forceRelay
  // decides.
  struct Case {
    const char* name;
    Json request;  // besides the credentials
    int mtu;
    std::string dns;
    std::vector<std::string> upstream;
    std::string interface_name;
    bool holepunch;
    bool force_relay;
    std::chrono::nanoseconds ping_interval;
    std::chrono::nanoseconds ping_timeout;
  } cases[] = {
      {"credentials only", Json::object(), 1420, "8.8.8.8", {"8.8.8.8:53"}, "korvel0", true, false, 3s, 5s},
      {"every member",
       {{"mtu", 1300},
        {"dns", "198.18.0.53"},
        {"upstreamDNS", {"198.18.0.53:53"}},
        {"interfaceName", "kv1"},
        {"matchDomains", {"corp.example"}},
        {"forceRelay", true},
        {"holepunch", true},
        {"pingInterval", "often"},
        {"pingTimeout", "1m30s"},
        {"dnsProxyIP", "198.18.0.99"}},
       1300, "198.18.0.53", {"198.18.0.53:53"}, "kv1", false, true, 3s, 90s},
      {"hole punching off is not taken", {{"holepunch", false}, {"pingInterval", "500ms"}}, 1420, "8.8.8.8",
       {"8.8.8.8:53"}, "korvel0", true, false, 500ms, 5s},
  };
  // One engine serves all the rows, so the third row also shows that omitted members return to
  // their defaults instead of keeping the second row's values.
  Client& engine = StartEngine();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    Json request = Credentials();
    request.update(c.request);
    ConnectAndRegister(request, n);
    EXPECT_TRUE(LogCapture::Get().Contains("Received connection request via HTTP: id=dev-1, endpoint=" +
                                           Server().base_url()));

    // Read only after the registration, because until the restart task has run the engine may
    // still hold the previous settings.
    TunnelConfig run = engine.GetTunnelConfig();
    EXPECT_EQ(run.ID, "dev-1");
    EXPECT_EQ(run.MTU, c.mtu);
    EXPECT_EQ(run.DNS, c.dns);
    EXPECT_EQ(run.UpstreamDNS, c.upstream);
    EXPECT_EQ(run.InterfaceName, c.interface_name);
    // MatchDomains has no default, so a request without it must give an empty list.
    EXPECT_EQ(run.MatchDomains, c.request.contains("matchDomains") ? std::vector<std::string>{"corp.example"}
                                                                   : std::vector<std::string>{});
    EXPECT_EQ(run.Holepunch, c.holepunch);
    EXPECT_EQ(run.ForceRelay, c.force_relay);
    EXPECT_EQ(run.PingIntervalDuration, c.ping_interval);
    EXPECT_EQ(run.PingTimeoutDuration, c.ping_timeout);
    // These members are never set from a request and must stay at their zero values.
    EXPECT_FALSE(run.OverrideDNS);
    EXPECT_FALSE(run.TunnelDNS);
    EXPECT_FALSE(run.NativeDNSManaged);
    EXPECT_FALSE(run.PreferLocalRoutes);
    EXPECT_EQ(run.FileDescriptorTun, 0u);
    Json registration = Messages("client/wg/register").back()["data"];
    // The second row gives !false || true, so relay is expected; the other two give !true ||
    // false, so it is not.
    EXPECT_EQ(registration["relay"], !c.holepunch || c.force_relay);

    LocalAPIReply stopped = Call("POST", "/disconnect");
    // The disconnect callback returns the result of StopTunnel, so the stopped state can be
    // checked right after the reply, without polling.
    EXPECT_EQ(stopped.status, 200) << stopped.body.dump();
    EXPECT_FALSE(engine.IsTunnelRunning());
    EXPECT_FALSE(engine.LocalAPI().GetStatus().Connected);
    WaitFor("closed", n);
  }
  // Only "often" warns: an omitted interval takes the default silently and "500ms" can be read.
  // The three disconnects are one per row.
  EXPECT_EQ(CountLines("Invalid PING_INTERVAL value: often, using default 3 seconds"), 1);
  EXPECT_EQ(CountLines("Processing disconnect request via API"), 3);
}

// A run the server terminated still runs until a new request replaces it.
TEST_F(APIHandlersTest, ConnectAfterTerminationStopsTheOldRunFirst) {
  Client& engine = StartEngine();
  ConnectAndRegister(Credentials(), 1);
  // Changes the store's flags only; the run itself goes on. ConnectedAndNotTerminated is now
  // false, so the next connect request is let through.
  engine.LocalAPI().SetTerminated(true);

  Json second = Credentials();
  // A different id tells the new run apart in the settings and in the token request.
  second["id"] = "dev-2";
  ConnectAndRegister(second, 2);
  EXPECT_EQ(engine.GetTunnelConfig().ID, "dev-2");
  EXPECT_TRUE(LogCapture::Get().Contains("Stopping existing tunnel before applying new credentials"));
  WaitFor("closed", 1);
  auto tokens = Server().TokenRequests();
  ASSERT_TRUE(tokens);
  EXPECT_EQ(tokens->back()["body"]["clientId"], "dev-2");
  EXPECT_FALSE(engine.LocalAPI().GetStatus().Terminated);
}

TEST_F(APIHandlersTest, ExitAnswersAtOnceThenStopsAndCallsOnExit) {
  // The second pass has nothing to stop. The exit callback ignores the result of StopTunnel, so
  // OnExit must be called either way.
  for (bool with_run : {true, false}) {
    SCOPED_TRACE(with_run ? "with a run" : "without a run");
    std::atomic<int> exits{0};
    // Starts at true so that the check below passes only if the callback itself stored false.
    std::atomic<bool> running_at_exit{true};
    ClientConfig config = BaseConfig();
    // The callback has to be in the config before the engine exists, so it reaches the engine
    // through this pointer, which is set before the exit request is sent.
    Client* engine = nullptr;
    config.OnExit = [&] {
      // Stored before the counter goes up: the test thread reads it once it has seen the count
      // reach 1.
      running_at_exit = engine->IsTunnelRunning();
      ++exits;
    };
    EngineOptions options = FastOptions();
    // Long enough to look at the counter between the reply and the delayed exit call.
    options.api.exit_delay = 300ms;
    engine = &StartEngine(config, options);
    if (with_run) ConnectAndRegister(Credentials(), 1);

    LocalAPIReply reply = Call("POST", "/exit");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(exits.load(), 0) << "the reply comes before the stop";
    ASSERT_TRUE(Eventually([&] { return exits.load() == 1; }));
    EXPECT_FALSE(running_at_exit.load());
    EXPECT_TRUE(LogCapture::Get().Contains("Processing shutdown request via API"));
    if (with_run) WaitFor("closed", 1);
    // The engine has to go before this pass ends, because OnExit refers to the pass's local
    // variables.
    engine_.reset();
  }
}

TEST_F(APIHandlersTest, MetadataReachesTheNextRegistration) {
  StartEngine();
  // Sent before there is a run, so the engine has to keep the values until the first registration.
  LocalAPIReply changed = Call("PUT", "/metadata", {{"fingerprint", {{"hostname", "box-1"}}}, {"postures", {{"disk", 1}}}});
  EXPECT_EQ(changed.status, 200) << changed.body.dump();
  EXPECT_TRUE(LogCapture::Get().Contains("Received change metadata request via API"));
  ConnectAndRegister(Credentials(), 1);
  Json first = Messages("client/wg/register").back()["data"];
  EXPECT_EQ(first["fingerprint"], Json({{"hostname", "box-1"}}));
  EXPECT_EQ(first["postures"], Json({{"disk", 1}}));

  // Only the postures: the device facts stay.
  EXPECT_EQ(Call("PUT", "/metadata", {{"postures", {{"disk", 2}}}}).status, 200);
  // The change is looked for in a registration message, so the run is ended and a second one
  // started.
  EXPECT_EQ(Call("POST", "/disconnect").status, 200);
  ConnectAndRegister(Credentials(), 2);
  Json second = Messages("client/wg/register").back()["data"];
  EXPECT_EQ(second["fingerprint"], Json({{"hostname", "box-1"}}));
  EXPECT_EQ(second["postures"], Json({{"disk", 2}}));
}

TEST_F(APIHandlersTest, UserTokenReachesTheNextTokenRequest) {
  Client& engine = StartEngine();
  Json request = Credentials();
  request["userToken"] = kUserToken;
  ConnectAndRegister(request, 1);
  // Placed after the registration, because SetRegistered(true) would remove the error and the
  // check below would prove nothing about the token route.
  engine.LocalAPI().SetClientError("AUTH_EXPIRED", "expired", false);

  LocalAPIReply changed = Call("POST", "/user-token", {{"userToken", "user-SECRET-2"}});
  EXPECT_EQ(changed.status, 200) << changed.body.dump();
  EXPECT_FALSE(engine.LocalAPI().GetStatus().Error.has_value());
  EXPECT_EQ(engine.GetTunnelConfig().UserToken, "user-SECRET-2");

  // Dropping the connection makes the running engine ask for a token again, which is where the
  // changed user token shows.
  ASSERT_TRUE(Server().Drop(1000));
  WaitFor("token_requests", 2);
  auto tokens = Server().TokenRequests();
  ASSERT_TRUE(tokens);
  // The first request must carry the token from the connect request, which shows that the later
  // value came from the change.
  EXPECT_EQ((*tokens)[0]["body"]["userToken"], kUserToken);
  EXPECT_EQ(tokens->back()["body"]["userToken"], "user-SECRET-2");
}

TEST_F(APIHandlersTest, JustInTimeRequestsRepeatUntilTheRunStops) {
  EngineOptions options = FastOptions();
  // Three sends 20ms apart are over well within the 100ms sleep below, so a fourth one would be
  // caught.
  options.peer_request_interval = 20ms;
  options.peer_request_max_sends = 3;
  StartEngine(BaseConfig(), options);

  // Without a run nothing is sent, and the caller hears so.
  auto refused = Call("POST", "/jit-connect", {{"site", "7"}});
  EXPECT_EQ(refused.status, 500);
  EXPECT_NE(refused.body.dump().find("tunnel is not running"), std::string::npos) << refused.body.dump();

  ConnectAndRegister(Credentials(), 1);
  EXPECT_EQ(Call("POST", "/jit-connect", {{"resource", "res-1"}}).status, 202);
  // Waiting for all three sends before the next request keeps the totals plain: 3 after the first,
  // 6 after the second.
  WaitFor("messages", 3, "client/wg/server/peer/init");
  EXPECT_EQ(Call("POST", "/jit-connect", {{"site", "12"}}).status, 202);
  WaitFor("messages", 6, "client/wg/server/peer/init");
  std::this_thread::sleep_for(100ms);

  Json sent = Messages("client/wg/server/peer/init");
  ASSERT_EQ(sent.size(), 6u) << "three sends each, and none for the request without a run";
  std::set<std::string> chains;
  for (const auto& message : sent) {
    const Json& data = message["data"];
    ASSERT_TRUE(data["chainId"].is_string());
    EXPECT_EQ(data["chainId"].get<std::string>().size(), 16u);
    // The id is made once per request and repeated with each send, so six messages must yield two
    // ids.
    chains.insert(data["chainId"]);
    if (data["resourceId"] == "res-1") {
      // The member the caller left out is sent as an empty string, not dropped.
      EXPECT_EQ(data["siteId"], "");
    } else {
      EXPECT_EQ(data["siteId"], "12");
      EXPECT_EQ(data["resourceId"], "");
    }
  }
  EXPECT_EQ(chains.size(), 2u);
  EXPECT_TRUE(LogCapture::Get().Contains("Processing JIT connect request via API: site=12 resource="));

  // Close ends a request that is still repeating.
  options.peer_request_max_sends = -1;
  // Options are handed over by value when an engine starts, so the changed send limit needs a new
  // engine.
  engine_.reset();
  Client& unlimited = StartEngine(BaseConfig(), options);
  ConnectAndRegister(Credentials(), 2);
  EXPECT_EQ(Call("POST", "/jit-connect", {{"resource", "res-2"}}).status, 202);
  // The six earlier messages still count, so 8 means that the new request has been sent at least
  // twice.
  WaitFor("messages", 8, "client/wg/server/peer/init");
  ASSERT_TRUE(unlimited.StopTunnel());
  // Counted after StopTunnel has returned; a sender still alive would add about five messages
  // during the 100ms sleep.
  const size_t at_stop = Messages("client/wg/server/peer/init").size();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Messages("client/wg/server/peer/init").size(), at_stop);
}

// Anyone who may use the local API can ask for connects: each is a periodic
// sender, so at most max_jit_requests repeat at once and the rest are
// refused; requests that ran out of sends make room again.
TEST_F(APIHandlersTest, JustInTimeRequestsAreBoundedAndEndedOnesMakeRoom) {
  EngineOptions options = FastOptions();
  // With an hour between sends and no send limit, no sender ends during the test, so none makes
  // room for another.
  options.peer_request_interval = 1h;
  options.peer_request_max_sends = -1;
  StartEngine(BaseConfig(), options);
  ConnectAndRegister(Credentials(), 1);
  // Taken with the run already up, so the comparison below covers what the requests add.
  const size_t threads = task::testing::ThreadCount();
  int accepted = 0;
  for (int i = 0; i < 200; ++i) {
    LocalAPIReply reply = Call("POST", "/jit-connect", {{"site", std::to_string(i)}});
    if (reply.status == 202) {
      ++accepted;
    } else {
      EXPECT_EQ(reply.status, 500);
      EXPECT_NE(reply.body.dump().find("too many connect requests under way"), std::string::npos) << reply.body.dump();
    }
  }
  // Of the 200 requests, 64 fill the cap and the other 136 are refused.
  EXPECT_EQ(accepted, 64);
  WaitFor("messages", 64, "client/wg/server/peer/init");
  // The local API's own request tasks may not all have ended yet.
  EXPECT_LE(task::testing::ThreadCount(), threads + 64 + 8);

  options.peer_request_interval = 20ms;
  // One send per request, so these senders end by themselves and their places can be taken again.
  options.peer_request_max_sends = 1;
  engine_.reset();
  StartEngine(BaseConfig(), options);
  ConnectAndRegister(Credentials(), 2);
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(Call("POST", "/jit-connect", {{"resource", "r" + std::to_string(i)}}).status, 202);
  }
  WaitFor("messages", 64, "client/wg/server/peer/init");
  // Each of those ends after its one send, on its sender's next tick: the
  // next 64 find room, once that tick has come.
  for (int i = 0; i < 64; ++i) {
    // Trying again does no harm to the count: RequestJITConnect first erases the senders that have
    // ended, and a refused try adds none.
    EXPECT_TRUE(Eventually(
        [&] { return Call("POST", "/jit-connect", {{"resource", "again" + std::to_string(i)}}).status == 202; }, 10s))
        << i;
  }
}

TEST_F(APIHandlersTest, ProbeWithoutARunAnswersTheStatus) {
  StartEngine();
  // Both ways of asking for a probe are expected to give the same answer.
  for (const auto& [method, path] : {std::pair{"GET", "/status?probe=true"}, std::pair{"POST", "/probe"}}) {
    SCOPED_TRACE(path);
    LocalAPIReply reply = Call(method, path);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body["rxBytes"], 0);
    EXPECT_EQ(reply.body["connected"], false);
  }
  // Without a peer manager the probe handler returns success, so no failure may be logged.
  EXPECT_FALSE(LogCapture::Get().Contains("Active peer probe failed"));
}

}  // namespace
}  // namespace korvel::engine::client
