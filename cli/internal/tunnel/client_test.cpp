/*
 * Drives the control client against a scripted engine and checks the decoded replies, the exact
 * error texts and, in some tests, the requests that arrived. The fixture puts a fake engine and a
 * client on the same unix socket path; a test registers canned replies with Route or RouteJson,
 * calls the client, then inspects the result or reads back Requests(). A reply has to be
 * registered before the call that needs it. The remaining tests build their own client: for a path
 * nobody serves, for a TCP address with a token file, and for the fixed socket path under private
 * mounts.
 */
#include "cli/internal/tunnel/client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fixtures/namespace/private_mounts.h"
#include "tests/fixtures/portal/fake_portal.h"
#include "tests/fixtures/ports/refused_port.h"

namespace korvel::cli::tunnel {
namespace {

using namespace std::chrono_literals;
using korvel::testing::FakePortal;

// The process id keeps test processes running side by side off each other's files, while the same
// name gives the same path within one process. The fixture and the expected messages rely on that
// when they build the path a second time.
std::string TempSocket(const char* name) {
  return "/tmp/korvel-tunnel-" + std::to_string(getpid()) + "-" + name + ".sock";
}

TEST(TunnelClientTest, NoSocketFile) {
  Client client(TempSocket("missing"));
  EXPECT_FALSE(client.IsRunning());
  auto status = client.GetStatus();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().What(),
            "socket does not exist: " + TempSocket("missing") + " (is the client running?)");
}

TEST(TunnelClientTest, StaleSocketFileNobodyListens) {
  std::string path = TempSocket("stale");
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);  // the file stays, nothing listens

  // The client only stats the path to see whether a socket exists, so the leftover file passes
  // that check and the failure comes from connecting. Hence the message differs from the one for a
  // missing file.
  Client client(path);
  EXPECT_FALSE(client.IsRunning());
  auto status = client.GetStatus();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().What().rfind("failed to connect to socket: ", 0), 0u) << status.error().What();
  std::filesystem::remove(path);
}

class TunnelClientEngineTest : public ::testing::Test {
 protected:
  // The one second timeout is what the delayed /diagnose reply below has to exceed.
  TunnelClientEngineTest() : engine_(TempSocket("engine")), client_(TempSocket("engine"), 1s) {}
  FakePortal engine_;
  Client client_;
};

TEST_F(TunnelClientEngineTest, StatusDecodesTheViewAndDropsTheRest) {
  ASSERT_TRUE(engine_.ok());
  engine_.RouteJson("GET", "/health", {{"status", "ok"}});
  engine_.RouteJson("GET", "/status",
                    nlohmann::json::parse(R"({
    "connected": true, "registered": true, "terminated": false, "version": "1.5.2", "agent": "Korvel CLI",
    "peers": {"10": {"siteId": 10, "name": "b", "connected": true, "rtt": 1500000,
                     "lastSeen": "2026-12-15T06:32:44.5Z", "isRelay": true, "isLocal": false,
                     "holepunchConnected": true},
              "9": {"siteId": 9, "name": "a", "connected": false, "rtt": 0,
                    "lastSeen": "0001-01-01T00:00:00Z", "endpoint": "198.18.0.1:51820",
                    "isRelay": false, "isLocal": true, "holepunchConnected": false}},
    "networkSettings": {"mtu": 1280, "dns_servers": ["100.96.0.1"]},
    "error": {"code": "AUTH_EXPIRED", "message": "expired", "terminal": true},
    "txBytes": 10, "rxBytes": 20})"));
  EXPECT_TRUE(client_.IsRunning());
  auto status = client_.GetStatus();
  ASSERT_TRUE(status) << status.error().What();
  ASSERT_EQ(status->PeerStatuses.size(), 2u);
  // The wire value counts nanoseconds: 1500000 ns are 1500 us.
  EXPECT_EQ(status->PeerStatuses.at(10).RTT, 1500us);
  EXPECT_EQ(status->Error->Code, "AUTH_EXPIRED");

  // Encoding the record again shows which members it kept. The search for "terminal" cannot hit
  // the "terminated" key, as the two differ in their eighth letter.
  std::string written = ToJson(*status).dump();
  EXPECT_EQ(written.find("txBytes"), std::string::npos);
  EXPECT_EQ(written.find("terminal"), std::string::npos);
  EXPECT_EQ(written.find("holepunchConnected"), std::string::npos);
  // Site keys in ascending order of their text: "10" before "9".
  EXPECT_LT(written.find("\"10\""), written.find("\"9\""));
}

TEST_F(TunnelClientEngineTest, StatusWithoutPeersHasNoSites) {
  ASSERT_TRUE(engine_.ok());
  // No /health reply is set because GetStatus asks /status directly. The absent peers and error
  // members must decode as empty, not as a failure.
  engine_.RouteJson("GET", "/status", {{"connected", true}, {"registered", false}, {"terminated", false}});
  auto status = client_.GetStatus();
  ASSERT_TRUE(status) << status.error().What();
  EXPECT_TRUE(status->PeerStatuses.empty());
  EXPECT_FALSE(status->Error);
}

TEST_F(TunnelClientEngineTest, ErrorsOfTheRoutes) {
  ASSERT_TRUE(engine_.ok());
  engine_.Route("POST", "/jit-connect", {.status = 400, .body = "exactly one of site or resource is required\n"});
  engine_.Route("GET", "/status", {.status = 200, .body = R"({"connected": "yes"})"});
  // Three seconds outlast the client's one, so the request fails although the connection was made.
  // The client words every failed request on an existing socket as a failure to connect, which is
  // the prefix expected below.
  engine_.Route("GET", "/diagnose", {.delay_seconds = 3});
  engine_.Route("GET", "/routing/rules", {.body = "not json"});

  auto jit = client_.JITConnectByResourceID("42");
  ASSERT_FALSE(jit);
  EXPECT_EQ(jit.error().What(), "unexpected status code 400: exactly one of site or resource is required\n");
  auto recorded = engine_.Requests();
  // A single request shows that the call did not ask /health first.
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].body, R"({"resource":"42"})");
  EXPECT_EQ(recorded[0].headers["Content-Type"], "application/json");

  auto empty = client_.JITConnectByResourceID("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().What(), "resourceID must not be empty");
  // Still one request: the empty ID is refused before anything is sent.
  EXPECT_EQ(engine_.Requests().size(), 1u);

  auto status = client_.GetStatus();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().What(), "failed to decode response: connected: expected true or false, found a string");

  auto diag = client_.GetDiagnostics();
  ASSERT_FALSE(diag);
  EXPECT_EQ(diag.error().What().rfind("failed to connect to socket: ", 0), 0u) << diag.error().What();

  auto rules = client_.GetRoutingRules();
  ASSERT_FALSE(rules);
  // The leading "n" commits the parser to null, and the "o" after it breaks that, hence column 2.
  EXPECT_EQ(rules.error().What(), "failed to decode routing rules: line 1, column 2: expected the literal null, found a letter");
}

TEST_F(TunnelClientEngineTest, ExitAndJitReplies) {
  ASSERT_TRUE(engine_.ok());
  engine_.RouteJson("POST", "/exit", {{"status", "shutdown initiated"}});
  // The client accepts only 202 on this route, and only 200 on /exit.
  engine_.RouteJson("POST", "/jit-connect", {{"status", "connection initiated"}}, 202);
  EXPECT_EQ(client_.Exit()->Status, "shutdown initiated");
  EXPECT_EQ(client_.JITConnectByResourceID("7")->Status, "connection initiated");
}

// Only the engine of one process counts: the socket's listener names it.
TEST_F(TunnelClientEngineTest, AnEngineOfAnotherProcessIsNone) {
  ASSERT_TRUE(engine_.ok());
  engine_.RouteJson("GET", "/health", {{"status", "ok"}});
  engine_.RouteJson("POST", "/exit", {{"status", "shutdown initiated"}});
  EXPECT_TRUE(client_.IsRunning());
  Client ours = client_;
  ours.OnlyEngineOf(::getpid());  // the fake engine runs in a process of its own
  EXPECT_FALSE(ours.IsRunning());
  auto exit = ours.Exit();
  ASSERT_FALSE(exit);
  EXPECT_EQ(exit.error().What(),
            "the engine on " + TempSocket("engine") + " is another one than the one this command started");
  // The refusal has to come before the request goes out, since an /exit that arrived would stop
  // someone else's engine. Counting by path leaves out the /health request of the first IsRunning.
  int exits = 0;
  for (const auto& request : engine_.Requests()) exits += request.path == "/exit";
  EXPECT_EQ(exits, 0);
}

// An engine on a TCP address: /health is open, every other route wants the
// token the engine wrote, read afresh for each request.
TEST(TunnelClientAddressTest, AsksTheAddressWithTheEnginesToken) {
  FakePortal engine;
  ASSERT_TRUE(engine.ok());
  engine.RouteJson("GET", "/health", {{"status", "ok"}});
  engine.RouteJson("POST", "/exit", {{"status", "shutdown initiated"}});
  const std::string token = TempSocket("token");
  Client client = Client::AtAddress("127.0.0.1:" + std::to_string(engine.port()), 1s, token);
  EXPECT_TRUE(client.IsRunning()) << "no token needed for /health";
  // The token file does not exist yet, so this call fails before sending and adds no /exit to the
  // list compared below.
  auto without = client.Exit();
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().What().rfind("failed to read the API token: ", 0), 0u) << without.error().What();
  for (const char* written : {"first\n", "second\n"}) {
    // The temporary stream closes at the end of the statement, so the text is on disk before Exit
    // reads it, and reopening truncates the previous token. The client trims the line feed:
    // "first\n" is sent as "Bearer first".
    std::ofstream(token) << written;
    ASSERT_TRUE(client.Exit());
  }
  std::vector<std::string> sent;
  for (const auto& request : engine.Requests()) {
    // The empty default makes a request without the header show up as an empty entry, which fails
    // the comparison.
    if (request.path == "/exit") sent.push_back(request.headers.value("Authorization", ""));
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"Bearer first", "Bearer second"}));
  std::filesystem::remove(token);

  // Nothing that listens there: the address is named.
  Client none = Client::AtAddress("127.0.0.1:" + std::to_string(korvel::testing::RefusedLoopbackPort()), 1s, token);
  // An address always passes the existence check, so false here comes from the refused connection.
  // The removed token file plays no part, as /health does not read it.
  EXPECT_FALSE(none.IsRunning());
}

TEST(TunnelClientFixedSocketTest, NewClientUsesTheEngineSocket) {
  // The callback reports through its return value, and each number from 1 to 4 names the step that
  // failed. ASSERT macros would not compile in it, because they need a function returning void.
  auto outcome = korvel::testing::RunWithPrivateMounts({}, [] {
    Client client = NewClient();
    if (client.IsRunning()) return 1;
    auto missing = client.GetStatus();
    if (missing || missing.error().What() != "socket does not exist: /var/run/korvel.sock (is the client running?)") {
      return 2;
    }
    FakePortal engine(kSocketPath);
    if (!engine.ok()) return 3;
    engine.RouteJson("GET", "/health", {{"status", "ok"}});
    // The client made before the engine started now finds it, since each request checks the socket
    // anew.
    return client.IsRunning() ? 0 : 4;
  });
  if (!outcome.skip_reason.empty()) GTEST_SKIP() << outcome.skip_reason;
  EXPECT_EQ(outcome.exit_code, 0);
}

}  // namespace
}  // namespace korvel::cli::tunnel
