// Token, dial, reconnect and close of the control-channel client against the
// fake control server.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>

#include "engine/api/protocol.h"
#include "engine/websocket/client_test_support.h"
#include "tests/fixtures/control_server/test_ca.h"
#include "tests/fixtures/paths/temp_dir.h"

namespace korvel::engine::websocket {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// One run of the auth-error callback. RefusedTokenAnswers also uses it for the expected call,
// where an empty optional means the callback must not run.
struct AuthCall {
  int status;
  std::string message;
};

// Keeps what the client's callbacks deliver. They run in the connector thread while the test
// thread reads, hence the atomic counter and the mutex around the lists. The callbacks hold this
// object's address, so it is declared before the client and outlives it.
class Recorder {
 public:
  void Attach(Client& client) {
    client.OnConnect([this] {
      ++connects;
      return Status{};
    });
    client.OnTokenUpdate([this](const std::string& token, const std::vector<ExitNode>& nodes) {
      std::lock_guard lock(mu);
      tokens.push_back(token);
      exit_nodes = nodes;
    });
    client.OnAuthError([this](int status, const std::string& message) {
      std::lock_guard lock(mu);
      auth.push_back({status, message});
    });
  }
  // Returns a copy taken under the lock, so a test can check size and elements while the connector
  // thread may still append.
  std::vector<AuthCall> Auth() {
    std::lock_guard lock(mu);
    return auth;
  }
  std::vector<std::string> Tokens() {
    std::lock_guard lock(mu);
    return tokens;
  }

  std::atomic<int> connects{0};
  std::mutex mu;
  std::vector<std::string> tokens;
  // Replaced, not appended, by each token update. It has no locking getter: a test reads it only
  // after seeing connects reach 1, because the token update runs earlier in the same connector
  // thread and the atomic counter makes its writes visible.
  std::vector<ExitNode> exit_nodes;
  std::vector<AuthCall> auth;
};

using ConnectionTest = ClientTest;

// Follows one token through a dial, a cut and a redial. The scripted reply and the standing one
// from SetUp carry the same token string, so the number of token requests, not the string, proves
// that the token was reused.
TEST_F(ConnectionTest, TokenIsCachedAcrossReconnects) {
  const json node = {{"endpoint", "198.18.0.1:51820"}, {"relayPort", 3478}, {"publicKey", "pk"}, {"siteIds", {4, 9}}};
  ASSERT_TRUE(server_->TokenReplies(json::array({{{"token", kToken}, {"exitNodes", {node}}}})));
  ClientOptions options = Fast();
  options.reconnect_interval = 2s;  // far above the time an immediate redial takes
  Recorder recorder;
  auto client = MakeClient(options);
  recorder.Attach(*client);
  ASSERT_TRUE(client->Connect());
  WaitFor("connections", 1);
  // The server counts a connection before the client has necessarily run onConnect, so the
  // recorder is read only after this second wait.
  ASSERT_TRUE(Eventually([&] { return recorder.connects == 1; }));

  auto requests = TokenRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/api/client/token");
  EXPECT_EQ(requests[0]["body"], json({{"clientId", "dev-1"}, {"secret", kSecret}, {"userToken", ""}}));
  EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(requests[0]["headers"]["x-csrf-token"], std::string(api::kCSRFMarker));
  // The check above compares the header with the same constant and would follow any change to it;
  // the length here notices at least a change of size.
  EXPECT_EQ(api::kCSRFMarker.size(), 17u);
  auto connections = Connections();
  EXPECT_EQ(connections[0]["path"], "/api/ws");
  // Compares the whole query: an empty user token is left out here, while the token request's body
  // above carries it as an empty string.
  EXPECT_EQ(connections[0]["query"], json({{"token", kToken}, {"clientType", "client"}}));
  EXPECT_FALSE(connections[0]["headers"].contains("user-agent")) << "no headers beyond the handshake's own";
  EXPECT_EQ(recorder.Tokens(), std::vector<std::string>{kToken});
  ASSERT_EQ(recorder.exit_nodes.size(), 1u);
  EXPECT_EQ(recorder.exit_nodes[0], (ExitNode{"198.18.0.1:51820", 3478, "pk", {4, 9}}));

  // The server cuts the connection without a close frame.
  ASSERT_TRUE(server_->Abort());
  WaitFor("connections", 2);
  ASSERT_TRUE(Eventually([&] { return recorder.connects == 2; }));
  connections = Connections();
  EXPECT_EQ(TokenRequests().size(), 1u) << "the cached token is used again";
  EXPECT_EQ(recorder.Tokens().size(), 1u);
  EXPECT_EQ(connections[1]["query"]["token"], kToken);
  // A lost connection is dialled again at once; only failed attempts wait.
  const double gap = connections[1]["opened"].get<double>() - connections[0]["closed"].get<double>();
  // The reconnect interval is 2 s, so a redial that waited for it would show a gap of about 2.0 or
  // more; 1.0 separates the two cases with room for a slow machine.
  EXPECT_LT(gap, 1.0);
}

// Runs two clients against one TLS server: the first lacks the CA and must get nowhere, the second
// trusts it and goes through a full session. The server's records cover both, so the totals at the
// end also show that the first one added nothing.
TEST_F(ConnectionTest, TlsSessionWithTheTestCA) {
  test_paths::TempDir dir("korvel-ws-");
  auto ca = korvel::testing::MakeTestCA(dir.path());
  ASSERT_TRUE(ca) << ca.error().What();
  auto tls_server = korvel::testing::ControlServer::Start({.cert_file = ca->cert_file, .key_file = ca->key_file});
  ASSERT_TRUE(tls_server) << tls_server.error().What();
  ASSERT_TRUE((*tls_server)->TokenReplies(json::array(), json{{"token", kToken}}));

  {
    // Without the CA the certificate is refused, for the token and the dial alike.
    auto untrusted = MakeClient(Fast(), 1h, "", (*tls_server)->base_url());
    ASSERT_TRUE(untrusted->Connect());
    ASSERT_TRUE(Eventually([] { return LogCapture::Get().Contains("websocket: Failed to connect: failed to get token"); }));
    // The certificate is refused during the TLS handshake, before any HTTP request is sent, so the
    // server has none to record.
    EXPECT_EQ((*(*tls_server)->TokenRequests()).size(), 0u);
    untrusted.reset();
  }

  // A whole session: token, pings, scripted messages in order, a drop and a
  // reconnect with the cached token.
  ClientOptions trusted = Fast();
  trusted.ca_file = ca->ca_file;
  std::mutex mu;
  std::vector<int> order;
  auto client = MakeClient(trusted, 100ms, "", (*tls_server)->base_url());
  client->RegisterHandler("server/hello", [&](const WSMessage& message) {
    std::lock_guard lock(mu);
    order.push_back(message.Data.get<int>());
  });
  // Runs after both dials. The second StartPingMonitor finds the ping task running and does
  // nothing, while client/hello goes out again and triggers the scripted answers a second time.
  // The raw pointer is enough because the client owns the callback.
  client->OnConnect([c = client.get()] {
    c->StartPingMonitor();
    return c->SendMessage("client/hello", {{"n", 1}});
  });
  // The first answer is plain text and the second is gzip, so they take different branches in
  // HandleFrame. Both pass through the same inbox, and the inflated one must not change places
  // with the other.
  ASSERT_TRUE((*tls_server)->On("client/hello", json::array({{{"message", {{"type", "server/hello"}, {"data", 1}}}},
                                                             {{"message", {{"type", "server/hello"}, {"data", 2}}},
                                                              {"gzip", true}}})));
  ASSERT_TRUE(client->Connect());
  // TLS on both ends, the server's in Python: seconds on a loaded machine.
  constexpr auto kSlowest = 30s;
  // A ping round writes a client/ping message and then a websocket ping frame under one hold of
  // the write lock; this wait and the next cover one kind each.
  ASSERT_TRUE((*tls_server)->Wait("messages", 2, kSlowest, "client/ping"));
  ASSERT_TRUE((*tls_server)->Wait("pings", 2, kSlowest));
  ASSERT_TRUE((*tls_server)->Abort());
  ASSERT_TRUE((*tls_server)->Wait("messages", 2, kSlowest, "client/hello"));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return order.size() == 4;
  }));
  // Two answers per hello over two connections: 1, 2 from the first and 1, 2 again after the cut,
  // with nothing lost, repeated or reordered.
  EXPECT_EQ(order, (std::vector<int>{1, 2, 1, 2}));
  EXPECT_EQ((*(*tls_server)->TokenRequests()).size(), 1u);
  EXPECT_EQ((*(*tls_server)->Connections()).size(), 2u);
  EXPECT_FALSE(LogCapture::Get().Contains("SKIP_TLS_VERIFY"));
}

TEST_F(ConnectionTest, SkipTlsVerifyConnectsAndWarnsOnEveryDial) {
  test_paths::TempDir dir("korvel-ws-");
  auto ca = korvel::testing::MakeTestCA(dir.path());
  ASSERT_TRUE(ca) << ca.error().What();
  auto tls_server = korvel::testing::ControlServer::Start({.cert_file = ca->cert_file, .key_file = ca->key_file});
  ASSERT_TRUE(tls_server) << tls_server.error().What();

  // Set before any client thread runs: setenv races with getenv.
  ASSERT_EQ(setenv("SKIP_TLS_VERIFY", "true", 1), 0);
  {
    // No ca_file is given, so the test CA's certificate would be refused as in the test above;
    // only the environment variable lets this client connect.
    auto client = MakeClient(Fast(), 1h, "", (*tls_server)->base_url());
    ASSERT_TRUE(client->Connect());
    ASSERT_TRUE((*tls_server)->Wait("connections", 1, 5s));
    ASSERT_TRUE((*tls_server)->Call({{"cmd", "drop"}, {"abort", true}}));
    ASSERT_TRUE((*tls_server)->Wait("connections", 2, 5s));
    // Joins the client's threads before unsetenv, which races with their getenv just as setenv
    // does, and before the log lines are counted.
    client.reset();
  }
  unsetenv("SKIP_TLS_VERIFY");
  int warnings = 0;
  for (const auto& line : LogCapture::Get().Lines())
    if (line.starts_with("WARN:") && line.find("Connecting without verifying") != std::string::npos) ++warnings;
  // Two dials give two warnings. The token request's warning begins with other words and is not
  // counted here.
  EXPECT_EQ(warnings, 2) << LogCapture::Get().All();
  EXPECT_TRUE(LogCapture::Get().Contains("Requesting a token without verifying"));
}

// Each case scripts one bad reply, after which the server falls back to the good token from SetUp.
// One server serves all cases and its records pile up, so the counts are taken relative to those
// before the case.
TEST_F(ConnectionTest, RefusedTokenAnswers) {
  struct Case {
    const char* name;
    json reply;
    // Set only for 401 and 403, the statuses that count as refused credentials; other failures are
    // logged and retried without the callback.
    std::optional<AuthCall> auth;
    const char* logged;
  };
  // The replies with status 200 show that the status alone is not enough: the code must be 0, the
  // token a non-empty string, and each field in range. Relay port 70000 exceeds 65535 and fails
  // the whole reply, although its token "t" is usable.
  const Case cases[] = {
      {"401", {{"status", 401}, {"body", "unknown device"}}, AuthCall{401, "unknown device"},
       "Authentication failed: failed to get token: authentication error (status 401): unknown device. Terminating"},
      {"403 with body", {{"status", 403}, {"body", "device disabled"}}, AuthCall{403, "device disabled"},
       "authentication error (status 403): device disabled"},
      {"code not 0", {{"status", 200}, {"json", {{"code", 7}, {"message", "no seats"}}}}, std::nullopt,
       "websocket: Failed to connect: failed to get token: failed to get token: no seats. Retrying in 100ms..."},
      {"other status", {{"status", 500}, {"body", "oops"}}, std::nullopt,
       "failed to get token with status code: 500, body: oops"},
      {"empty token", {{"status", 200}, {"json", {{"code", 0}, {"data", {{"token", ""}}}}}}, std::nullopt,
       "received empty token from server"},
      {"not JSON", {{"status", 200}, {"body", "<html>"}}, std::nullopt, "failed to decode token response"},
      {"relay port out of range",
       {{"status", 200}, {"json", {{"code", 0}, {"data", {{"token", "t"}, {"exitNodes", {{{"relayPort", 70000}}}}}}}}},
       std::nullopt,
       "failed to decode token response: data.exitNodes[0].relayPort: expected an integer from 0 to 65535, found a "
       "number out of range"},
      {"token of the wrong type", {{"status", 200}, {"json", {{"code", 0}, {"data", {{"token", 5}}}}}}, std::nullopt,
       "failed to decode token response: data.token: expected a string, found a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = TokenRequests().size();
    const auto connections_before = Connections().size();
    ASSERT_TRUE(server_->TokenReplies(json::array({c.reply})));
    LogCapture::Get().Clear();
    Recorder recorder;
    auto client = MakeClient();
    recorder.Attach(*client);
    ASSERT_TRUE(client->Connect());
    // The refusal is retried after the interval, and the next answer is a token.
    WaitFor("connections", static_cast<int>(connections_before) + 1);
    auto requests = TokenRequests();
    // One request got the scripted refusal and the next got the token.
    ASSERT_EQ(requests.size(), before + 2);
    // The retry comes 100 ms after the failure. The server stamps the times, and a late stamp on
    // the first request would shorten the gap, so 10 ms of slack is left.
    EXPECT_GE(requests[before + 1]["time"].get<double>() - requests[before]["time"].get<double>(), 0.09);
    EXPECT_TRUE(LogCapture::Get().Contains(c.logged)) << LogCapture::Get().All();
    // Needs no polling: the connector thread waits for the auth callback before its next attempt,
    // and that attempt has already produced the connection.
    auto auth = recorder.Auth();
    if (c.auth) {
      ASSERT_EQ(auth.size(), 1u);
      EXPECT_EQ(auth[0].status, c.auth->status);
      EXPECT_EQ(auth[0].message, c.auth->message);
    } else {
      EXPECT_TRUE(auth.empty());
    }
    client.reset();
  }
}

TEST_F(ConnectionTest, StalledTokenRequestTimesOut) {
  ASSERT_TRUE(server_->TokenReplies(json::array({{{"stall", true}}})));
  ClientOptions options = Fast();
  // Bounds the request that is never answered: it fails after 300 ms, the retry follows 100 ms
  // later, and the connection is up after roughly 400 ms, far inside the 10 s wait.
  options.token_timeout = 300ms;
  auto client = MakeClient(options);
  ASSERT_TRUE(client->Connect());
  WaitFor("connections", 1);
  EXPECT_TRUE(LogCapture::Get().Contains("failed to get token: failed to request new token: ")) << LogCapture::Get().All();
  EXPECT_EQ(TokenRequests().size(), 2u);
}

// A 401 on the dial casts doubt on the cached token, so it is requested again, giving two requests
// and two token updates for one connection. Compare the next test, where a 500 keeps the token.
TEST_F(ConnectionTest, UpgradeRefusedWith401RequestsANewToken) {
  ASSERT_TRUE(server_->UpgradeReplies(json::array({401})));
  Recorder recorder;
  auto client = MakeClient();
  recorder.Attach(*client);
  ASSERT_TRUE(client->Connect());
  WaitFor("connections", 1);
  auto auth = recorder.Auth();
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0].status, 401);
  EXPECT_EQ(auth[0].message, "WebSocket connection unauthorized");
  EXPECT_EQ(TokenRequests().size(), 2u);
  EXPECT_EQ(recorder.Tokens().size(), 2u);
  EXPECT_TRUE(LogCapture::Get().Contains("websocket: WebSocket connection rejected with 401 Unauthorized"));
}

TEST_F(ConnectionTest, OtherDialFailuresAreRetried) {
  ASSERT_TRUE(server_->UpgradeReplies(json::array({500})));
  auto client = MakeClient();
  ASSERT_TRUE(client->Connect());
  WaitFor("connections", 1);
  EXPECT_TRUE(LogCapture::Get().Contains("websocket: Failed to connect: failed to connect to WebSocket: bad handshake (status 500). Retrying in 100ms..."))
      << LogCapture::Get().All();
  // Both dials used the same token: a failure other than 401 says nothing about the credentials.
  EXPECT_EQ(TokenRequests().size(), 1u);
}

TEST_F(ConnectionTest, UserTokenGoesIntoTheQueryAndANewOneForcesANewToken) {
  Recorder recorder;
  auto client = MakeClient(Fast(), 1h, "user-SECRET-1");
  recorder.Attach(*client);
  ASSERT_TRUE(client->Connect());
  WaitFor("connections", 1);
  EXPECT_EQ(Connections()[0]["query"]["userToken"], "user-SECRET-1");
  EXPECT_EQ(TokenRequests()[0]["body"]["userToken"], "user-SECRET-1");

  client->SetUserToken("user-SECRET-2");
  ASSERT_TRUE(Eventually([&] { return Connections().size() == 1; }));  // the open connection is left alone
  // Code 1001 counts as an ordinary close, yet the client still redials. A plain redial would
  // reuse the cached token; the second request below is due to SetUserToken alone.
  ASSERT_TRUE(server_->Drop(1001));
  WaitFor("connections", 2);
  auto requests = TokenRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["body"]["userToken"], "user-SECRET-2");
  EXPECT_EQ(Connections()[1]["query"]["userToken"], "user-SECRET-2");
}

// Checks how the close code picks the log level in HandleReadEnd: 1000 and 1006 are logged as
// debug, 4000 as an error. The client reconnects after each. The line is written before the
// reconnect starts, so waiting for the next connection is enough to find it.
TEST_F(ConnectionTest, ServerCloseCodes) {
  auto client = Connected();
  ASSERT_TRUE(server_->Drop(4000, "kicked"));
  WaitFor("connections", 2);
  EXPECT_TRUE(LogCapture::Get().Contains("ERROR:")) << LogCapture::Get().All();
  EXPECT_TRUE(LogCapture::Get().Contains("websocket: read error: close 4000: kicked"));

  // Removes the error line of the first drop, which would otherwise fail the check that an
  // ordinary close logs no read error.
  LogCapture::Get().Clear();
  ASSERT_TRUE(server_->Drop(1000));
  WaitFor("connections", 3);
  EXPECT_TRUE(LogCapture::Get().Contains("DEBUG:")) << LogCapture::Get().All();
  EXPECT_TRUE(LogCapture::Get().Contains("websocket: connection closed: close 1000"));
  EXPECT_FALSE(LogCapture::Get().Contains("read error"));

  ASSERT_TRUE(server_->Abort());
  WaitFor("connections", 4);
  EXPECT_TRUE(LogCapture::Get().Contains("websocket: connection closed: close 1006 (abnormal closure)"));
}

// The connector thread is still inside onConnect when the dispatcher handles the end of reads, so
// no new attempt can start yet. The wish to reconnect must be remembered until the callback
// returns, or the client would stay without a connection.
TEST_F(ConnectionTest, ConnectionLostWhileOnConnectRunsIsDialledAgain) {
  std::atomic<int> connects{0};
  auto client = MakeClient();
  client->OnConnect([&] {
    // Only the first run cuts the connection; the second leaves it open, so the test settles at
    // two.
    if (++connects == 1) {
      // The test thread only polls meanwhile, so the server handle is ours here.
      EXPECT_TRUE(server_->Wait("connections", 1, 2s));
      EXPECT_TRUE(server_->Abort());
      std::this_thread::sleep_for(200ms);  // the loss is seen before this returns
    }
    return Status{};
  });
  ASSERT_TRUE(client->Connect());
  ASSERT_TRUE(Eventually([&] { return connects == 2; })) << LogCapture::Get().All();
  EXPECT_EQ(Connections().size(), 2u);
}

TEST_F(ConnectionTest, ConnectWhileConnectedOrConnectingStartsNothingMore) {
  ASSERT_TRUE(server_->TokenReplies(json::array({{{"stall", true}}})));
  ClientOptions options = Fast();
  options.token_timeout = 300ms;
  auto client = MakeClient(options);
  ASSERT_TRUE(client->Connect());
  WaitFor("token_requests", 1);
  ASSERT_TRUE(client->Connect());  // while the token request runs
  WaitFor("connections", 1);
  ASSERT_TRUE(client->Connect());  // while connected
  ASSERT_TRUE(client->Connect());
  // Three reconnect intervals, long enough for a surplus attempt to reach the server.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Connections().size(), 1u);
  // The stalled request and its retry; the extra Connect calls added none.
  EXPECT_EQ(TokenRequests().size(), 2u);
}

TEST_F(ConnectionTest, DisconnectEndsAttemptsAndConnectResumes) {
  ASSERT_TRUE(server_->TokenReplies(json::array({{{"stall", true}}})));
  Recorder recorder;
  auto client = MakeClient();
  recorder.Attach(*client);
  ASSERT_TRUE(client->Connect());
  WaitFor("token_requests", 1);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(client->Disconnect());
  // The token timeout is 3 s here, so returning within 2 s means the request was cancelled and did
  // not simply run out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "the stalled request is abandoned at once";
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(Connections().size(), 0u);
  EXPECT_EQ(TokenRequests().size(), 1u) << "no retries while disconnected";
  EXPECT_EQ(client->SendMessage("client/x", {}).error().What(), "not connected");

  ASSERT_TRUE(client->Connect());
  WaitFor("connections", 1);
  // Lets the attempt finish first, so that this Disconnect meets an established connection, unlike
  // the one above, which interrupts a token request.
  ASSERT_TRUE(Eventually([&] { return recorder.connects == 1; }));
  ASSERT_TRUE(client->Disconnect());
  WaitFor("closed", 1);
  // Code 1000 shows that the client said goodbye with a close frame; a bare cut would not carry
  // it.
  EXPECT_EQ(Connections()[0]["close_code"], 1000);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Connections().size(), 1u) << "no reconnect after Disconnect";
  EXPECT_EQ(client->SendMessage("client/x", {}).error().What(), "not connected");
}

TEST_F(ConnectionTest, DialThatCompletesAfterDisconnectIsNotKept) {
  ASSERT_TRUE(server_->UpgradeReplies(json::array({{{"stall", 0.4}}})));
  Recorder recorder;
  auto client = MakeClient();
  recorder.Attach(*client);
  ASSERT_TRUE(client->Connect());
  WaitFor("token_requests", 1);
  std::this_thread::sleep_for(100ms);  // the opening handshake waits on the server
  // Comes about 100 ms into a handshake that the server holds for 400 ms, so the dial is still
  // open when the client is told to stop.
  ASSERT_TRUE(client->Disconnect());
  std::this_thread::sleep_for(600ms);  // past the stall: a kept dial would have completed
  ASSERT_TRUE(Eventually([&] {
    const auto all = Connections();
    // Accepts both outcomes: an abandoned handshake may leave no connection, for which all_of is
    // true, or one that completed late and was then closed. Only a connection still open fails.
    return std::all_of(all.begin(), all.end(), [](const auto& conn) { return !conn["closed"].is_null(); });
  })) << Connections();
  EXPECT_EQ(recorder.connects, 0);
  EXPECT_EQ(client->SendMessage("client/x", {}).error().What(), "not connected");
}

TEST_F(ConnectionTest, CloseIsFinal) {
  auto client = Connected();
  ASSERT_TRUE(client->Close());
  WaitFor("closed", 1);
  EXPECT_EQ(Connections()[0]["close_code"], 1000);
  EXPECT_TRUE(client->Close()) << "a second Close does nothing";
  ASSERT_TRUE(client->Connect());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Connections().size(), 1u);
  EXPECT_EQ(TokenRequests().size(), 1u);
  // The closed connection stays current: a send fails with its write error.
  auto sent = client->SendMessage("client/x", {});
  ASSERT_FALSE(sent);
  // After Disconnect the same call is turned away before any write. Close leaves the connection
  // recorded, so the send gets as far as the write and returns its error instead.
  EXPECT_NE(sent.error().What(), "not connected");
}

// Covers the two ends of the lifetime: a Close that comes first makes a later Connect start
// nothing, and a client destroyed during a token request must cancel it, since the destructor
// joins the connector thread.
TEST_F(ConnectionTest, CloseBeforeConnectAndDestroyWhileConnecting) {
  {
    auto client = MakeClient();
    EXPECT_TRUE(client->Close());
    EXPECT_TRUE(client->Connect());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(TokenRequests().size(), 0u);
    client.reset();
  }
  ASSERT_TRUE(server_->TokenReplies(json::array({{{"stall", true}}})));
  auto client = MakeClient();
  ASSERT_TRUE(client->Connect());
  WaitFor("token_requests", 1);
  const auto started = std::chrono::steady_clock::now();
  client.reset();
  // Below the 3 s token timeout, so the destructor did not sit out the stalled request.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

}  // namespace
}  // namespace korvel::engine::websocket
