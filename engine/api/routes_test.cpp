/*
 * Tests the local API's routes by passing hand-built requests straight to API::Handle, with no
 * socket in between. The fixture can install callbacks that note their calls in a shared Engine
 * record, so a test checks both the reply and what the engine was asked to do. Most tests are
 * tables of requests run in order against one API object, so state set by one row carries over to
 * the next. The exit callback runs on a worker after its reply, which is why the record is locked
 * and the exit tests wait for it. The log ring belongs to the process and outlives each test, so
 * tests that depend on its content clear it first.
 */
#include <atomic>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/api/api.h"
#include "engine/internal/logger/logger.h"
#include "lib/json/json.h"
#include "lib/task/group.h"
#include "tests/fixtures/wait/eventually.h"

namespace korvel::engine::api {
namespace {

using namespace std::chrono_literals;
namespace logger = internal::logger;
using ::testing::HasSubstr;

// Builds a request as root over the Unix socket, which passes the access check, so a test about
// routes sees only the route's own answer. Tests about access change the peer afterwards.
HttpRequest Request(std::string method, std::string target, std::string body = "") {
  HttpRequest request;
  request.method = std::move(method);
  size_t question = target.find('?');
  // Splits at the first '?': "/status?probe=true" gives the path "/status" and the query
  // "probe=true". Without a '?', question is npos and substr takes the whole target.
  request.path = target.substr(0, question);
  if (question != std::string::npos) request.query = target.substr(question + 1);
  request.body = std::move(body);
  request.peer.unix_socket = true;
  request.peer.uid = 0;
  return request;
}

// Records what the engine's callbacks were asked to do.
struct Engine {
  // Guards calls, which a worker running the exit callback can append to while the test's thread
  // reads it.
  std::mutex mu;
  std::vector<std::string> calls;
  std::optional<Error> fail;  // returned by every callback when set
  // Atomic because the exit callback raises it on a worker while the test polls it.
  std::atomic<int> exits{0};
  // Set by a test of the order: the exit waits until the caller holds its
  // reply (reply_seen), and tells whether it had to wait that out.
  std::atomic<bool> hold_exit{false};
  task::Event reply_seen;
  std::atomic<bool> exit_before_reply{false};

  // Notes the call before looking at fail, so a callback that is told to fail still shows up in
  // calls.
  Status Record(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
    if (fail) return Fail(*fail);
    return {};
  }
  // Returns a copy made under the lock, so the caller can inspect it while callbacks go on
  // recording.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
};

// Each test gets a new API with no callbacks set; a test that needs them calls InstallAll, and the
// test for missing handlers leaves that out.
class RoutesTest : public ::testing::Test {
 protected:
  RoutesTest() {
    // An owner that is neither root (0) nor the ordinary user 1000, so the access test can tell
    // the three apart.
    options_.owner_uid = 4242;
    // Long enough to measure in the exit test, short enough not to slow the run.
    options_.exit_delay = 30ms;
    options_.probe_timeout = 200ms;
    api_ = std::make_unique<API>("", "/unused.sock", options_);
  }

  // Sets every callback the routes use. All but the routing rules one go through Record, so
  // setting engine_.fail makes them all fail at once.
  void InstallAll() {
    APIHandlers handlers;
    handlers.onConnect = [this](const ConnectionRequest& r) { return engine_.Record("connect " + r.ID); };
    handlers.onMetadataChange = [this](const MetadataChangeRequest& r) {
      // Tells only whether postures was present, which is enough to see that the decoded body
      // reached the callback.
      return engine_.Record(std::string("metadata ") + (r.Postures ? "postures" : "-"));
    };
    handlers.onDisconnect = [this] { return engine_.Record("disconnect"); };
    handlers.onExit = [this] {
      // Waits only when hold_exit is set. If the callback ran before Handle returned, the test
      // could not set reply_seen, the 10 seconds would run out and exit_before_reply would become
      // true.
      if (engine_.hold_exit && !engine_.reply_seen.WaitFor(10s)) engine_.exit_before_reply = true;
      // Raised after the wait, so a test that sees exits change can rely on exit_before_reply
      // being settled.
      ++engine_.exits;
      return engine_.Record("exit");
    };
    handlers.onRebind = [this] { return engine_.Record("rebind"); };
    handlers.onPowerMode = [this](const PowerModeRequest& r) { return engine_.Record("power " + r.Mode); };
    handlers.onJITConnect = [this](const JITConnectionRequest& r) {
      return engine_.Record("jit " + r.Site + "/" + r.Resource);
    };
    api_->SetHandlers(handlers);
    api_->SetUserTokenHandler([this](const std::string& token) { return engine_.Record("token [" + token + "]"); });
    api_->SetDiagnosticHandler([this](const task::Context&) -> Result<DiagnosticReport> {
      // The error has to be wrapped again because this callback returns a Result with a report,
      // not a Status.
      if (Status s = engine_.Record("diagnose"); !s) return Fail(s.error());
      DiagnosticReport report;
      report.OverallStatus = "pass";
      return report;
    });
    // Neither records nor fails, as this callback returns a bare report with no room for an error.
    api_->SetRoutingRulesHandler([] {
      RoutingRulesReport report;
      report.Mode = "split";
      return report;
    });
    api_->SetProbeHandler([this](const task::Context&) { return engine_.Record("probe"); });
  }

  HttpResponse Do(const HttpRequest& request) { return api_->Handle(request, task::Context::Background()); }
  HttpResponse Do(std::string method, std::string target, std::string body = "") {
    return Do(Request(std::move(method), std::move(target), std::move(body)));
  }

  APIOptions options_;
  // Declared before api_ and so destroyed after it: the callbacks held by the API point into this
  // record.
  Engine engine_;
  std::unique_ptr<API> api_;
};

// One request and its expected reply. The body is compared whole, so the line feed at the end of
// most replies is part of the expectation.
struct RouteCase {
  const char* method;
  const char* target;
  const char* body;
  int status;
  const char* reply;  // the whole body
};

// Runs the rows in order and uses EXPECT, so one failing row does not hide the rest; the message
// names the row by method, target and body.
void ExpectCases(const std::vector<RouteCase>& cases, const std::function<HttpResponse(const HttpRequest&)>& run) {
  for (const RouteCase& c : cases) {
    HttpResponse response = run(Request(c.method, c.target, c.body));
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(response.body, c.reply) << c.method << " " << c.target << " " << c.body;
  }
}

// Takes each route through its success path. The connect row is accepted because no callback here
// sets the connected flag, and the two log rows show that POST on the export path clears as well.
TEST_F(RoutesTest, EveryRouteWithItsHandlers) {
  InstallAll();
  logger::ClearLogs();
  const std::vector<RouteCase> cases = {
      {"POST", "/connect", R"({"id":"c1","secret":"s","endpoint":"https://e"})", 202,
       "{\"status\":\"connection request accepted\"}\n"},
      {"POST", "/user-token", R"({"userToken":" tok "})", 200, "{\"status\":\"user token updated\"}\n"},
      {"PUT", "/metadata", R"({"postures":{"av":true}})", 200, "{\"status\":\"metadata updated\"}\n"},
      {"POST", "/disconnect", "", 200, "{\"status\":\"disconnect initiated\"}\n"},
      {"POST", "/exit", "", 200, "{\"status\":\"shutdown initiated\"}\n"},
      {"GET", "/health", "", 200, "{\"status\":\"ok\"}\n"},
      {"POST", "/rebind", "", 200, "{\"status\":\"socket rebound successfully\"}\n"},
      {"POST", "/power-mode", R"({"mode":"low"})", 200, "{\"status\":\"power mode changed to low successfully\"}\n"},
      {"POST", "/jit-connect", R"({"resource":"r9"})", 202, "{\"status\":\"JIT connection request accepted\"}\n"},
      {"POST", "/jit-connect", R"({"site":"12"})", 202, "{\"status\":\"JIT connection request accepted\"}\n"},
      {"GET", "/diagnose", "", 200,
       "{\"timestamp\":\"0001-01-01T00:00:00Z\",\"overallStatus\":\"pass\",\"summary\":\"\",\"items\":[]}\n"},
      {"GET", "/routing/rules", "", 200,
       "{\"mode\":\"split\",\"matchDomains\":null,\"includedRoutes\":[],\"excludedRoutes\":[],\"dnsProxyIP\":\"\","
       "\"primaryTunnelIP\":\"\",\"dnsServers\":null,\"bypassLAN\":false}\n"},
      {"DELETE", "/logs", "", 200, "{\"status\":\"logs cleared\"}\n"},
      {"POST", "/logs/export", "", 200, "{\"status\":\"logs cleared\"}\n"},
  };
  ExpectCases(cases, [this](const HttpRequest& r) { return Do(r); });
  // The exit callback may or may not have run by now, since it waits 30 ms on a worker, so the
  // test asks for a superset and leaves "exit" out. "token [ tok ]" shows the token passed on
  // untrimmed; "jit /r9" has an empty site before the slash.
  EXPECT_THAT(engine_.Calls(), ::testing::IsSupersetOf({"connect c1", "token [ tok ]", "metadata postures",
                                                        "disconnect", "rebind", "power low", "jit /r9", "jit 12/",
                                                        "diagnose"}));
  HttpResponse status = Do("GET", "/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.Header("Content-Type"), "application/json");
  EXPECT_EQ(status.body.back(), '}');  // the status reply has no line feed
  // Probe and diagnose accept both GET and POST, so the method the table left out is tried here.
  EXPECT_EQ(Do("GET", "/probe").status, 200);
  EXPECT_EQ(Do("POST", "/probe").status, 200);
  EXPECT_EQ(Do("POST", "/diagnose").status, 200);
}

// Needs no callbacks, because the method and the path are settled before a route's handler runs.
// "get" shows that methods are case sensitive, and "/status/" and "/health/x" show that a path
// must match whole, not by prefix.
TEST_F(RoutesTest, WrongMethodsAndUnknownPaths) {
  const std::vector<RouteCase> cases = {
      {"GET", "/connect", "", 405, "Method not allowed\n"},
      {"POST", "/status", "", 405, "Method not allowed\n"},
      {"PUT", "/probe", "", 405, "Method not allowed\n"},
      {"GET", "/user-token", "", 405, "Method not allowed\n"},
      {"POST", "/metadata", "", 405, "Method not allowed\n"},
      {"GET", "/disconnect", "", 405, "Method not allowed\n"},
      {"GET", "/exit", "", 405, "Method not allowed\n"},
      {"HEAD", "/health", "", 405, "Method not allowed\n"},
      {"POST", "/health", "", 405, "Method not allowed\n"},
      {"GET", "/rebind", "", 405, "Method not allowed\n"},
      {"GET", "/power-mode", "", 405, "Method not allowed\n"},
      {"GET", "/jit-connect", "", 405, "Method not allowed\n"},
      {"DELETE", "/diagnose", "", 405, "Method not allowed\n"},
      {"PUT", "/logs", "", 405, "Method not allowed\n"},
      {"PATCH", "/logs/export", "", 405, "Method not allowed\n"},
      {"POST", "/routing/rules", "", 405, "Method not allowed\n"},
      {"get", "/health", "", 405, "Method not allowed\n"},
      {"GET", "/nope", "", 404, "404 page not found\n"},
      {"GET", "/status/", "", 404, "404 page not found\n"},
      {"GET", "/health/x", "", 404, "404 page not found\n"},
      {"GET", "/routing", "", 404, "404 page not found\n"},
      {"GET", "/", "", 404, "404 page not found\n"},
  };
  ExpectCases(cases, [this](const HttpRequest& r) { return Do(r); });
  // Refusals are plain text, unlike the JSON of the successful replies.
  EXPECT_EQ(Do("POST", "/status").Header("Content-Type"), "text/plain; charset=utf-8");
}

// Callbacks are installed so that each 400 can come only from the input. The rows cover bodies
// that don't decode, then members that decode but are missing, blank, of the wrong case or in
// conflict.
TEST_F(RoutesTest, InputChecksInTheirOrder) {
  InstallAll();
  const std::vector<RouteCase> cases = {
      {"POST", "/connect", "{", 400, "Invalid request: line 1, column 2: expected a string key, found the end of the input\n"},
      {"POST", "/connect", "", 400, "Invalid request: EOF\n"},
      {"POST", "/connect", R"({"id":"c","secret":"s"})", 400,
       "Missing required fields: id, secret, and endpoint must be provided\n"},
      {"POST", "/user-token", R"({"userToken":"   "})", 400, "userToken is required\n"},
      {"POST", "/user-token", R"({"userToken":1})", 400, "Invalid request: member \"userToken\": want a string\n"},
      {"PUT", "/metadata", "[", 400, "Invalid request: line 1, column 2: expected a value, found the end of the input\n"},
      {"POST", "/power-mode", R"({"mode":"Normal"})", 400, "Invalid power mode: must be 'normal' or 'low'\n"},
      {"POST", "/power-mode", "", 400, "Invalid request body: EOF\n"},
      {"POST", "/jit-connect", "{}", 400, "Missing required field: either site or resource must be provided\n"},
      {"POST", "/jit-connect", R"({"site":"1","resource":"2"})", 400,
       "Ambiguous request: provide either site or resource, not both\n"},
      {"POST", "/jit-connect", "x", 400, "Invalid request body: line 1, column 1: expected a value, found a letter\n"},
  };
  ExpectCases(cases, [this](const HttpRequest& r) { return Do(r); });
  // No refused request may reach the engine, not even in part.
  EXPECT_TRUE(engine_.Calls().empty());
}

// The bodies are valid, so each request gets as far as the handler check. Connect, disconnect and
// exit succeed without a callback, the user token route answers 503, and the others answer 501.
TEST_F(RoutesTest, MissingHandlers) {
  const std::vector<RouteCase> cases = {
      {"POST", "/connect", R"({"id":"c","secret":"s","endpoint":"e"})", 202,
       "{\"status\":\"connection request accepted\"}\n"},
      {"POST", "/user-token", R"({"userToken":"t"})", 503, "handler not registered\n"},
      {"PUT", "/metadata", "{}", 501, "Metadata handler not configured\n"},
      {"POST", "/disconnect", "", 200, "{\"status\":\"disconnect initiated\"}\n"},
      {"POST", "/exit", "", 200, "{\"status\":\"shutdown initiated\"}\n"},
      {"POST", "/rebind", "", 501, "Rebind handler not configured\n"},
      {"POST", "/power-mode", R"({"mode":"normal"})", 501, "Power mode handler not configured\n"},
      {"POST", "/jit-connect", R"({"site":"3"})", 501, "JIT connect handler not configured\n"},
      {"GET", "/diagnose", "", 501, "Diagnose handler not configured\n"},
      {"GET", "/routing/rules", "", 501, "Routing rules handler not configured\n"},
  };
  ExpectCases(cases, [this](const HttpRequest& r) { return Do(r); });
}

TEST_F(RoutesTest, HandlerFailures) {
  InstallAll();
  // From here on every recording callback returns this error, and each reply adds its route's own
  // prefix, except the user token route, which sends the bare text. The metadata row still gives
  // 200, because that route ignores the callback's result.
  engine_.fail = Errorf("boom");
  // Set so that the failed disconnect has flags it could wrongly clear. It also means a connect
  // would be refused with 409, so connect is left out of the table and tried after the flag is
  // lowered.
  api_->SetConnectionStatus(true);
  api_->SetRegistered(true);
  const std::vector<RouteCase> cases = {
      {"POST", "/user-token", R"({"userToken":"t"})", 500, "boom\n"},
      {"PUT", "/metadata", "{}", 200, "{\"status\":\"metadata updated\"}\n"},
      {"POST", "/disconnect", "", 500, "Disconnect failed: boom\n"},
      {"POST", "/rebind", "", 500, "Rebind failed: boom\n"},
      {"POST", "/power-mode", R"({"mode":"normal"})", 500, "Power mode change failed: boom\n"},
      {"POST", "/jit-connect", R"({"site":"3"})", 500, "JIT connection failed: boom\n"},
      {"GET", "/diagnose", "", 500, "Diagnosis failed: boom\n"},
  };
  ExpectCases(cases, [this](const HttpRequest& r) { return Do(r); });
  // A failed disconnect leaves the flags as they were.
  EXPECT_TRUE(api_->GetStatus().Connected);
  // Checked before the flag is lowered below, while both values still come from the setup above.
  EXPECT_TRUE(api_->GetStatus().Registered);
  api_->SetConnectionStatus(false);
  EXPECT_EQ(Do("POST", "/connect", R"({"id":"c","secret":"s","endpoint":"e"})").body, "Connection failed: boom\n");
  // A failed probe is only logged; the status follows.
  EXPECT_EQ(Do("GET", "/status?probe=true").status, 200);
}

TEST_F(RoutesTest, ConnectIsRefusedWhileConnectedEvenWithABadBody) {
  InstallAll();
  api_->SetConnectionStatus(true);
  // Decoding this body would give 400, so a 409 shows that the connected check comes first.
  HttpResponse refused = Do("POST", "/connect", "not json");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, "Already connected to a server. Disconnect first before connecting again.\n");
  api_->SetTerminated(true);  // after a terminate message a new connect is accepted
  EXPECT_EQ(Do("POST", "/connect", R"({"id":"c","secret":"s","endpoint":"e"})").status, 202);
}

// Sets every flag and an error first, so that each one has something to lose in the reset.
TEST_F(RoutesTest, DisconnectClearsFlagsAndError) {
  InstallAll();
  api_->SetConnectionStatus(true);
  api_->SetRegistered(true);
  api_->SetClientError("X", "y");
  api_->SetTerminated(true);
  // Stops the test on failure, since a failed disconnect is meant to keep the flags and the checks
  // below would say nothing.
  ASSERT_EQ(Do("POST", "/disconnect").status, 200);
  StatusResponse status = api_->GetStatus();
  EXPECT_FALSE(status.Connected || status.Registered || status.Terminated || status.Error);
}

TEST_F(RoutesTest, ProbeRunsOnlyWhenAskedExactly) {
  InstallAll();
  task::Context seen = task::Context::Background();
  std::atomic<int> probes{0};
  // Replaces the probe callback from InstallAll. It holds this test's locals by reference, so no
  // probe may run after the test body ends.
  api_->SetProbeHandler([&](const task::Context& context) {
    ++probes;
    seen = context;
    return Status{};
  });
  // No probe parameter at all, then three near misses: "1", "TRUE" and "yes" must not count as
  // "true".
  for (const char* target : {"/status", "/status?probe=1", "/status?probe=TRUE", "/status?refresh=yes"}) {
    EXPECT_EQ(Do("GET", target).status, 200);
  }
  EXPECT_EQ(probes, 0);
  // Either parameter is enough: in the last target probe=no does not cancel refresh=true. That
  // makes one probe per target, 3 in all.
  for (const char* target : {"/status?probe=true", "/status?refresh=true", "/status?probe=no&refresh=true"}) {
    EXPECT_EQ(Do("GET", target).status, 200);
  }
  EXPECT_EQ(probes, 3);
  ASSERT_TRUE(seen.Deadline().has_value());
  // Part of the 200 ms has already passed, so the time left can be at most the timeout; a longer
  // deadline would mean the option was not applied.
  EXPECT_LE(*seen.Deadline() - task::Clock::now(), options_.probe_timeout);
}

TEST_F(RoutesTest, ExitRepliesFirstAndCallsTheEngineAfterTheDelay) {
  InstallAll();
  // Must be set before the request, because the callback reads it on a worker.
  engine_.hold_exit = true;
  auto start = task::Clock::now();
  EXPECT_EQ(Do("POST", "/exit").status, 200);
  // Stands for the caller having its reply: Do has returned by now, and this releases the waiting
  // callback.
  engine_.reply_seen.Set();
  ASSERT_TRUE(korvel::testing::Eventually([&] { return engine_.exits != 0; }));
  EXPECT_FALSE(engine_.exit_before_reply) << "the engine was told to exit before the caller had its reply";
  EXPECT_EQ(engine_.exits, 1);
  // start was taken before the request, so the time measured covers the whole delay.
  EXPECT_GE(task::Clock::now() - start, options_.exit_delay);
}

TEST_F(RoutesTest, LogsListExportAndClear) {
  auto& ring = logger::ProcessRing();
  logger::ClearLogs();
  // Gives 250 entries: 50 errors (0, 5, up to 245) and 200 infos. That is more than the default
  // limit of 200, so a reply cut to the default differs from a full one.
  for (int i = 0; i < 250; ++i) ring.Push(i % 5 == 0 ? "error" : "info", fmt::format("line {}", i));

  // Reads the ids out of a JSON list reply, which gives both the number of entries and their
  // order.
  auto ids = [](const HttpResponse& response) {
    std::vector<int64_t> out;
    for (const auto& entry : nlohmann::json::parse(response.body)) out.push_back(entry["id"].get<int64_t>());
    return out;
  };
  EXPECT_EQ(ids(Do("GET", "/logs")).size(), 200u);
  EXPECT_EQ(ids(Do("GET", "/logs?limit=abc")).size(), 200u);
  EXPECT_EQ(ids(Do("GET", "/logs?limit=-4")).size(), 200u);
  EXPECT_EQ(ids(Do("GET", "/logs?limit=1000")).size(), 250u);
  // The last three entries, 247 to 249, are all infos. Getting three errors therefore shows that
  // the level is applied before the limit.
  std::vector<int64_t> errors = ids(Do("GET", "/logs?limit=3&level=error"));
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_LT(errors[0], errors[2]);  // oldest first
  // Levels match by exact case, so "INFO" finds none of the "info" entries.
  EXPECT_TRUE(ids(Do("GET", "/logs?level=INFO")).empty());
  // "all" does not filter: errors and infos come back together.
  EXPECT_EQ(ids(Do("GET", "/logs?level=all&limit=1000")).size(), 250u);

  HttpResponse exported = Do("GET", "/logs/export?limit=5");
  EXPECT_EQ(exported.status, 200);
  EXPECT_EQ(exported.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(exported.Header("Content-Disposition"), "attachment; filename=korvel-client.log");
  // One line feed per entry; all 250 lines are there although the request said limit=5.
  EXPECT_EQ(std::count(exported.body.begin(), exported.body.end(), '\n'), 250);
  EXPECT_THAT(exported.body, ::testing::StartsWith("["));
  EXPECT_THAT(exported.body, HasSubstr("] [ERROR] line 0\n"));
  EXPECT_EQ(Do("GET", "/logs?export=true").body.size(), exported.body.size());

  EXPECT_EQ(Do("POST", "/logs").status, 200);
  // An empty log lists as an empty array with a line feed, while its export has no text at all.
  EXPECT_EQ(Do("GET", "/logs").body, "[]\n");
  EXPECT_EQ(Do("GET", "/logs/export").body, "");
}

TEST_F(RoutesTest, OnlyRootAndTheOwnerMayDoMoreThanHealth) {
  InstallAll();
  // Keeps the Unix socket peer and changes only the user id, so the outcome depends on the user
  // alone.
  auto as = [](uid_t uid, std::string method, std::string target) {
    HttpRequest request = Request(std::move(method), std::move(target));
    request.peer.uid = uid;
    return request;
  };
  EXPECT_EQ(Do(as(0, "GET", "/logs")).status, 200);
  EXPECT_EQ(Do(as(4242, "GET", "/logs")).status, 200);
  // The owner gets past the access check and meets the route's own 405; user 1000 gets 403 for the
  // same request below.
  EXPECT_EQ(Do(as(4242, "HEAD", "/health")).status, 405);
  EXPECT_EQ(Do(as(1000, "GET", "/health")).status, 200);
  // All give 403, even the unknown path and the wrong methods on "/health", because access is
  // checked before routing. Only GET "/health" is open to this user.
  for (auto [method, target] : std::vector<std::pair<const char*, const char*>>{
           {"GET", "/status"}, {"POST", "/exit"}, {"HEAD", "/health"}, {"POST", "/health"}, {"GET", "/nope"}}) {
    HttpResponse refused = Do(as(1000, method, target));
    EXPECT_EQ(refused.status, 403) << method << " " << target;
    EXPECT_EQ(refused.body, "forbidden\n");
  }
  HttpRequest unknown = Request("GET", "/status");
  unknown.peer.uid.reset();  // no credentials: treated as another user
  EXPECT_EQ(Do(unknown).status, 403);
  EXPECT_EQ(engine_.exits, 0);
}

// A TCP request to an API that holds no token (never started on TCP) used to
// pass every route.
TEST_F(RoutesTest, WithoutATokenTCPGetsOnlyHealth) {
  InstallAll();
  // Replaces the peer with a default one, dropping the Unix socket mark and the root id that
  // Request sets, so only the authorization text is left to judge by.
  auto over_tcp = [](std::string method, std::string target, std::string authorization) {
    HttpRequest request = Request(std::move(method), std::move(target));
    request.peer = PeerIdentity{};
    request.authorization = std::move(authorization);
    return request;
  };
  // No header, a scheme with nothing after it, and a scheme with some value must all end in the
  // same 401.
  for (const char* authorization : {"", "Bearer ", "Bearer x"}) {
    for (auto [method, target] : std::vector<std::pair<const char*, const char*>>{
             {"GET", "/status"}, {"POST", "/exit"}, {"DELETE", "/logs"}}) {
      HttpResponse refused = Do(over_tcp(method, target, authorization));
      EXPECT_EQ(refused.status, 401) << method << " " << target << " with \"" << authorization << "\"";
      EXPECT_EQ(refused.body, "unauthorized\n");
    }
  }
  // Health answers over TCP without any authorization, as it does for other users on the Unix
  // socket.
  EXPECT_EQ(Do(over_tcp("GET", "/health", "")).status, 200);
  EXPECT_EQ(engine_.exits, 0);
}

}  // namespace
}  // namespace korvel::engine::api
