/*
 * Runs the client against a fake portal that answers by route and records what it receives, then
 * checks both the results and the recorded requests. UserClient points a client at that portal,
 * and OnlyRequest reads back the one request a case should have made. The table tests call Reset
 * and set their routes again before each case, so counts cover that case alone. The last two tests
 * use no portal: they check session changes and the command context directly.
 */
#include "cli/internal/api/client.h"

#include <gtest/gtest.h>

#include "cli/internal/api/error_response.h"
#include "lib/text/strings.h"
#include "tests/fixtures/portal/fake_portal.h"
#include "tests/fixtures/ports/refused_port.h"

namespace korvel::cli::api {
namespace {

using korvel::testing::Answer;
using korvel::testing::FakePortal;
using korvel::testing::RecordedRequest;
using nlohmann::json;
using namespace std::chrono_literals;

// The value of a recorded header (any letter case), or "<none>".
std::string Header(const RecordedRequest& request, std::string_view name) {
  // The headers are a JSON object, whose own lookup minds letter case, so both names are lowered
  // and compared one by one.
  for (auto it = request.headers.begin(); it != request.headers.end(); ++it) {
    if (text::ToLowerAscii(it.key()) == text::ToLowerAscii(name)) return it.value().get<std::string>();
  }
  return "<none>";
}

class PortalClientTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a portal
  // that did not start.
  void SetUp() override { ASSERT_TRUE(portal_.ok()); }

  // An empty cookie gets the default name in InitClient. The 5 second limit takes effect because
  // the HTTP client is made only at the first call. The copy returned shares its HTTPClient with
  // the local one, so the setting goes with it.
  Client UserClient(const std::string& token = "tok-123", const std::string& cookie = "") {
    auto client = InitClient(portal_.base_url(), token, cookie);
    EXPECT_TRUE(client);
    client->HTTPClient->Timeout = 5s;
    return *client;
  }
  RecordedRequest OnlyRequest() {
    auto requests = portal_.Requests();
    EXPECT_EQ(requests.size(), 1u);
    // With no request recorded, an empty record lets the caller's checks fail; front() on an empty
    // vector would be undefined behaviour.
    return requests.empty() ? RecordedRequest{} : requests.front();
  }

  task::Context ctx_ = task::Context::Background();
  FakePortal portal_;
};

// A user session sends its token twice, in the cookie and as the bearer, while an integration
// session sends only its key as the bearer and no cookie. With nobody logged in both headers are
// absent, yet the request still goes out with the CSRF value.
TEST_F(PortalClientTest, HeadersPerSessionMode) {
  portal_.RouteJson("GET", "/api/user/profile", {{"code", 0}});
  struct Case {
    std::string name;
    std::function<Client()> make;
    std::string cookie;
    std::string authorization;
    std::string csrf;
  };
  const Case cases[] = {
      {"user", [&] { return UserClient(); }, "korvel_entry_session=tok-123", "Bearer tok-123",
       std::string(kCSRFMarker)},
      {"user with own cookie name and CSRF value",
       [&] {
         // "/api" is written out because NewClient takes an API base, where InitClient takes a
         // host.
         auto client = NewClient(portal_.base_url() + "/api", "tok-9", "", "sess", "csrf-1");
         return *client;
       },
       "sess=tok-9", "Bearer tok-9", "csrf-1"},
      {"integration key",
       [&] {
         // Given both a token and a key, the key decides the mode. The empty CSRF value passed
         // here is sent as kCSRFMarker.
         auto client = NewClient(portal_.base_url() + "/api", "ignored-token", "key-7", "", "");
         return *client;
       },
       "<none>", "Bearer key-7", std::string(kCSRFMarker)},
      {"derived integration client",
       [&] { return *UserClient().WithIntegrationAPIKey(portal_.base_url(), "key-8"); }, "<none>", "Bearer key-8",
       std::string(kCSRFMarker)},
      {"nobody logged in", [&] { return UserClient(""); }, "<none>", "<none>", std::string(kCSRFMarker)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    portal_.Reset();
    portal_.RouteJson("GET", "/api/user/profile", {{"code", 0}});
    Client client = c.make();
    ASSERT_TRUE(client.GetUserProfile(ctx_));
    RecordedRequest request = OnlyRequest();
    EXPECT_EQ(Header(request, "Cookie"), c.cookie);
    EXPECT_EQ(Header(request, "Authorization"), c.authorization);
    EXPECT_EQ(Header(request, "X-CSRF-Token"), c.csrf);
    EXPECT_EQ(Header(request, "Content-Type"), "application/json");
    EXPECT_EQ(Header(request, "Accept"), "application/json");
    EXPECT_EQ(Header(request, "User-Agent"), "korvel-cli/1.5.2 (linux; amd64)");
  }
}

TEST_F(PortalClientTest, OptionHeadersReplaceTheClientsOwn) {
  portal_.RouteJson("GET", "/api/x", {{"code", 0}});
  Client client = UserClient();
  RequestOptions options;
  // The lower-case "accept" must replace the client's "Accept" and not stand beside it, while a
  // new name is simply added.
  options.Headers = {{"accept", "text/plain"}, {"X-Extra", "1"}};
  // A path without a leading slash still joins to the base with exactly one: "x" becomes "/api/x".
  ASSERT_TRUE(client.Get(ctx_, "x", nullptr, &options));
  RecordedRequest request = OnlyRequest();
  EXPECT_EQ(request.path, "/api/x");
  EXPECT_EQ(Header(request, "Accept"), "text/plain");
  EXPECT_EQ(Header(request, "X-Extra"), "1");
}

// A credential no header can carry is refused before sending, in words that
// say what is wrong; the health check asks without it, since the server's
// health does not depend on it.
TEST_F(PortalClientTest, TokenWithALineBreakIsRefusedBeforeSending) {
  // The line break would end the header line and turn the rest into a header of its own. The error
  // names \x0d, the carriage return, since it is the first control character in the token.
  Client client = UserClient("tok\r\nX-Injected: 1");
  auto profile = client.GetUserProfile(ctx_);
  ASSERT_FALSE(profile);
  EXPECT_EQ(profile.error().What(),
            "request failed: the session token holds a control character (\\x0d); run 'korvel login' again");
  EXPECT_TRUE(portal_.Requests().empty());

  portal_.Route("GET", "/healthz", {.status = 200});
  auto healthy = client.CheckHealth(ctx_);
  ASSERT_TRUE(healthy) << healthy.error().What();
  EXPECT_TRUE(*healthy);
  RecordedRequest request = OnlyRequest();
  EXPECT_FALSE(request.headers.contains("Authorization"));
  EXPECT_FALSE(request.headers.contains("X-Injected"));
}

// GetUserProfile reads data, so an empty body fails here even under 200 or 204. With a body the
// envelope decides, and code 0 under HTTP 500 still yields id 5. A body of two spaces is not
// empty: it goes to the parser, which fails at column 3, just past them.
TEST_F(PortalClientTest, EnvelopeAndErrorRules) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string error;  // empty: success
    // Stays 0 for successful replies without data, where the record keeps its default id.
    int64_t profile_id = 0;
  };
  // Under code 401 or 403 a bare "Unauthorized" or "Forbidden", whatever its case or outer spaces,
  // is replaced by the advice to log in again. The same word under 404 and the portal's own
  // "session expired" under 401 are passed on unchanged. Errors inside data begin with "data"
  // because Into starts decoding at that location.
  const Case cases[] = {
      {"empty 200 body", 200, "", "the portal sent an empty reply (HTTP 200)"},
      {"empty 204 body", 204, "", "the portal sent an empty reply (HTTP 204)"},
      {"empty 500 body", 500, "", "Internal server error. Try again later."},
      {"empty 502 body from a proxy", 502, "", "An error occurred. Try again later."},
      {"empty 401 body", 401, "", "Unauthorized. Try logging in again."},
      {"code 0 without data", 200, R"({"code":0})", ""},
      {"code 0 with null data", 200, R"({"code":0,"data":null})", ""},
      {"success envelope under 500", 500, R"({"code":0,"data":{"id":5}})", "", 5},
      {"success envelope", 200, R"({"code":0,"message":"ok","data":{"id":42,"email":"a@b"}})", "", 42},
      {"generic 401 message", 200, R"({"code":401,"message":"Unauthorized"})", "Unauthorized. Try logging in again."},
      {"generic 403 message in another case", 200, R"({"code":403,"message":"  forbidden "})",
       "Unauthorized. Try logging in again."},
      {"generic word under 404 stays", 200, R"({"code":404,"message":"Forbidden"})", "Forbidden"},
      {"own 401 message stays", 401, R"({"code":401,"message":"session expired"})", "session expired"},
      {"code without message", 200, R"({"code":1001})", "An error occurred. Try again later."},
      {"code 429", 200, R"({"code":429})", "Rate limit exceeded. Try again later."},
      {"not JSON", 200, "<html>bad gateway</html>",
       "failed to unmarshal response: line 1, column 1: expected a value, found '<'"},
      {"blank body", 200, "  ", "failed to unmarshal response: line 1, column 3: expected a value, found the end of the input"},
      {"code of the wrong type", 200, R"({"code":"0"})",
       "failed to unmarshal response: code: expected an integer, found a string"},
      {"envelope not an object", 200, R"([1])", "failed to unmarshal response: expected an object, found an array"},
      {"data of the wrong type", 200, R"({"code":0,"data":{"id":"x"}})",
       "failed to unmarshal response data: data.id: expected an integer, found a string"},
      {"data not an object", 200, R"({"code":0,"data":"x"})",
       "failed to unmarshal response data: data: expected an object, found a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    portal_.Reset();
    portal_.Route("GET", "/api/user/profile", {.status = c.status, .body = c.body});
    Client client = UserClient();
    auto profile = client.GetUserProfile(ctx_);
    if (c.error.empty()) {
      ASSERT_TRUE(profile) << profile.error().What();
      EXPECT_EQ(profile->Id, c.profile_id);
    } else {
      ASSERT_FALSE(profile);
      EXPECT_EQ(profile.error().What(), c.error);
    }
  }
}

// Logout reads no data: an empty 2xx reply ends the session as a success
// envelope does, while a refusal, with or without a body, stays one.
TEST_F(PortalClientTest, ACallThatReadsNoDataTakesAnEmptyReply) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string error;  // empty: success
  };
  // The string "bye" would not decode as a record, as the test above shows for "x"; it passes here
  // because Logout gives no decoder to run on it.
  const Case cases[] = {
      {"204", 204, "", ""},
      {"empty 200", 200, "", ""},
      {"empty 202", 202, "", ""},
      {"success envelope", 200, R"({"code":0})", ""},
      {"data it does not read", 200, R"({"code":0,"data":"bye"})", ""},
      {"empty 500", 500, "", "Internal server error. Try again later."},
      {"empty 401", 401, "", "Unauthorized. Try logging in again."},
      {"refusal under 200", 200, R"({"code":1001,"message":"session unknown"})", "session unknown"},
      {"not JSON", 200, "<html>", "failed to unmarshal response: line 1, column 1: expected a value, found '<'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    portal_.Reset();
    portal_.Route("POST", "/api/auth/logout", {.status = c.status, .body = c.body});
    Client client = UserClient();
    auto st = client.Logout(ctx_);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().What();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().What(), c.error);
    }
  }
}

TEST_F(PortalClientTest, RefusedCallsCarryTheUnauthorizedCode) {
  portal_.Route("GET", "/api/user/profile", {.body = R"({"code":403,"message":"no"})"});
  auto profile = UserClient().GetUserProfile(ctx_);
  ASSERT_FALSE(profile);
  // The text stays the portal's own "no", but code 403 still marks the error kUnauthorized, so
  // callers can test the code and need not compare words.
  EXPECT_TRUE(profile.error().Is(ErrorCode::kUnauthorized));

  // An ErrorResponse built by hand with no message falls back to its number. Through a real call,
  // the same code 1001 reads "An error occurred. Try again later." because Request supplies the
  // default messages.
  ErrorResponse empty{.Message = "", .Status = 1001};
  EXPECT_EQ(empty.Text(), "API error code 1001");
}

// The calls run in a fixed order because the checks at the end read the recordings by position:
// three client profiles, two key signings, one round-trip message, two blueprints, the logout and
// the apps, 10 in all.
TEST_F(PortalClientTest, EndpointsSendTheirRequests) {
  Client client = UserClient();
  portal_.RouteJson("GET", "/api/client/profile",
                    {{"code", 0},
                     {"data",
                      {{"clientId", 12},
                       {"isBlocked", true},
                       {"allowedIps", {"10.0.0.0/8"}},
                       {"relay", {{"id", 3}, {"endpoint", "r:1"}}}}}});
  portal_.RouteJson("POST", "/api/ssh/sign-key",
                    {{"code", 0}, {"data", {{"messageIds", {1, 2}}, {"certificate", "cert"}, {"sshHost", "h"}}}});
  // This id is 2^53 + 1, which a double cannot hold; a detour through one, in the path or in the
  // reply, would show as 9007199254740992.
  portal_.RouteJson("GET", "/api/ws/round-trip-message/9007199254740993",
                    {{"code", 0}, {"data", {{"messageId", 9007199254740993}, {"complete", true}, {"error", ""}}}});
  portal_.RouteJson("POST", "/api/blueprint/apply", {{"code", 0}, {"data", {{"executionId", 77}}}});
  portal_.RouteJson("POST", "/api/auth/logout", {{"code", 0}, {"data", {{"anything", 1}}}});
  portal_.Route("GET", "/api/app/my-apps", {.body = R"({"code":0,"data":{
      "list":[{"name":"wiki","url":"https://wiki","mode":"http"}],
      "privateResources":[{"alias":"db.corp","destinationPort":5432}]}})"});

  auto none = client.GetClientProfile(ctx_, "", "");
  ASSERT_TRUE(none) << none.error().What();
  EXPECT_EQ(none->ClientId, 12);
  EXPECT_TRUE(none->IsBlocked);
  ASSERT_TRUE(none->Relay);
  EXPECT_EQ(none->Relay->Endpoint, "r:1");
  ASSERT_TRUE(client.GetClientProfile(ctx_, "", "fp"));
  ASSERT_TRUE(client.GetClientProfile(ctx_, "pk=", "fp"));

  auto signed_key = client.SignSSHKey(ctx_, "ssh-ed25519 AAAA", "db", "");
  ASSERT_TRUE(signed_key) << signed_key.error().What();
  EXPECT_EQ(signed_key->MessageIDs, (std::vector<int64_t>{1, 2}));
  // The reply's key is sshHost, although the field it fills is called Hostname.
  EXPECT_EQ(signed_key->Hostname, "h");
  ASSERT_TRUE(client.SignSSHKey(ctx_, "k", "db", "alice"));

  auto message = client.GetRoundTripMessage(ctx_, 9007199254740993);
  ASSERT_TRUE(message) << message.error().What();
  EXPECT_EQ(message->MessageID, 9007199254740993);
  // An error that was sent as an empty string is kept as a present, empty value, distinct from no
  // error key at all.
  EXPECT_EQ(message->Error, std::optional<std::string>(""));

  auto applied = client.ApplyBlueprint(ctx_, "kind: x");
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->ExecutionId, 77);
  ASSERT_TRUE(client.ApplyBlueprint(ctx_, "kind: y", "mine <&>"));
  ASSERT_TRUE(client.Logout(ctx_));

  auto apps = client.GetMyApps(ctx_);
  ASSERT_TRUE(apps);
  ASSERT_EQ(apps->List.size(), 1u);
  EXPECT_EQ(apps->List[0].Url, "https://wiki");
  ASSERT_EQ(apps->PrivateResources.size(), 1u);
  EXPECT_EQ(apps->PrivateResources[0].DestinationPort, 5432);

  auto requests = portal_.Requests();
  ASSERT_EQ(requests.size(), 10u);
  EXPECT_EQ(requests[0].query, "");
  EXPECT_EQ(requests[1].query, "deviceFingerprint=fp");
  // Query is a std::map, so the keys go out sorted and deviceFingerprint precedes publicKey
  // although it is set second. The "=" inside the value is encoded so that it cannot be read as a
  // separator.
  EXPECT_EQ(requests[2].query, "deviceFingerprint=fp&publicKey=pk%3D");
  EXPECT_EQ(requests[3].method, "POST");
  // The empty username leaves no key behind; the next body shows it when there is one.
  EXPECT_EQ(requests[3].body, R"({"publicKey":"ssh-ed25519 AAAA","resource":"db"})");
  EXPECT_EQ(requests[4].body, R"({"publicKey":"k","resource":"db","username":"alice"})");
  EXPECT_EQ(requests[5].path, "/api/ws/round-trip-message/9007199254740993");
  EXPECT_EQ(requests[6].body, R"({"content":"kind: x","remark":"Applied via Korvel CLI"})");
  EXPECT_EQ(requests[7].body, R"({"content":"kind: y","remark":"mine \u003c\u0026\u003e"})");
  EXPECT_EQ(requests[8].path, "/api/auth/logout");
  EXPECT_EQ(requests[8].body, "");
  // The content type is set on every request, even one like this that has no body.
  EXPECT_EQ(Header(requests[8], "Content-Type"), "application/json");
  EXPECT_EQ(requests[9].path, "/api/app/my-apps");
}

TEST_F(PortalClientTest, TransportFailuresAndCancellation) {
  // The portal drops the connection without an answer, so the failure comes from the transport and
  // its text names the method and the full address.
  portal_.Route("GET", "/api/user/profile", {.close = true});
  Client client = UserClient();
  auto dropped = client.GetUserProfile(ctx_);
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().What().starts_with("request failed: Get \"" + portal_.base_url() +
                                                 "/api/user/profile\": "))
      << dropped.error().What();

  portal_.Route("GET", "/api/app/my-apps", {.body = R"({"code":0})", .delay_seconds = 5});
  task::Context cancelled = task::Context::Background().WithCancel();
  // Cancelled before the call starts, so the portal's 5 second delay plays no part. The kCancelled
  // code must survive the "request failed" wrapping.
  cancelled.Cancel();
  auto apps = client.GetMyApps(cancelled);
  ASSERT_FALSE(apps);
  EXPECT_TRUE(apps.error().What().starts_with("request failed: ")) << apps.error().What();
  EXPECT_TRUE(apps.error().Is(ErrorCode::kCancelled));

  // The earlier calls made the inner client with its 5 second limit. Dropping it makes the next
  // call build one that reads the new Timeout; 200 ms then runs out long before the delayed
  // answer.
  client.HTTPClient->Client.reset();
  client.HTTPClient->Timeout = 200ms;
  auto slow = client.GetMyApps(ctx_);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(ErrorCode::kDeadlineExceeded)) << slow.error().What();
}

TEST_F(PortalClientTest, CheckHealthSequences) {
  struct Case {
    std::string name;
    std::vector<Answer> answers;  // for /healthz, /api/product-info/detail, /api
    bool healthy;
    std::string error;  // prefix
    // How many addresses are tried: the check stops at the first healthy answer, so 1 means that
    // /healthz settled it.
    size_t requests;
  };
  // A transport error outranks any status: with /healthz dropped and two 404s after it, the result
  // is still "server unreachable" with the address of /healthz. Without one, the last status is
  // reported, so 404, 404, 503 gives 503. The 302 here has no Location to follow and does not
  // count as healthy, so the base is asked as well.
  const Case cases[] = {
      {"401 on healthz", {{.status = 401}, {.status = 500}, {.status = 500}}, true, "", 1},
      {"403 on healthz", {{.status = 403}, {.status = 500}, {.status = 500}}, true, "", 1},
      {"204 on the product info", {{.status = 404}, {.status = 204}, {.status = 500}}, true, "", 2},
      {"only the base answers", {{.status = 500}, {.status = 302}, {.status = 200}}, true, "", 3},
      {"three 404s", {{.status = 404}, {.status = 404}, {.status = 404}}, false, "server returned status 404", 3},
      {"last status wins", {{.status = 404}, {.status = 404}, {.status = 503}}, false, "server returned status 503",
       3},
      {"dropped first, then 404s", {{.close = true}, {.status = 404}, {.status = 404}}, false,
       "server unreachable: Get \"" + portal_.base_url() + "/healthz\": ", 3},
      // The status line decides; the body is not waited for.
      {"healthz streams for ever", {{.status = 200, .stream = true}, {.status = 500}, {.status = 500}}, true, "", 1},
      {"503 that streams, then 404s", {{.status = 503, .stream = true}, {.status = 404}, {.status = 404}}, false,
       "server returned status 404", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    portal_.Reset();
    portal_.Route("GET", "/healthz", c.answers[0]);
    portal_.Route("GET", "/api/product-info/detail", c.answers[1]);
    portal_.Route("GET", "/api", c.answers[2]);
    Client client = UserClient();
    const auto start = std::chrono::steady_clock::now();
    auto healthy = client.CheckHealth(ctx_);
    // Waiting for a streamed body to end would last until the health check's own 10 second limit;
    // the 5 second bound tells the two apart.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    if (c.healthy) {
      ASSERT_TRUE(healthy) << healthy.error().What();
      EXPECT_TRUE(*healthy);
    } else {
      ASSERT_FALSE(healthy);
      EXPECT_TRUE(healthy.error().What().starts_with(c.error)) << healthy.error().What();
    }
    auto requests = portal_.Requests();
    ASSERT_EQ(requests.size(), c.requests);
    // The addresses in the order they must be tried. A shorter run is compared with the front part
    // of this list only.
    const std::string paths[] = {"/healthz", "/api/product-info/detail", "/api"};
    for (size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].path, paths[i]);
      // A token that a header can carry goes along to the health check too; only an unusable one
      // is left out.
      EXPECT_EQ(Header(requests[i], "Authorization"), "Bearer tok-123");
      EXPECT_EQ(Header(requests[i], "Accept"), "application/json");
      EXPECT_EQ(Header(requests[i], "User-Agent"), "korvel-cli/1.5.2 (linux; amd64)");
    }
  }
}

TEST_F(PortalClientTest, CheckHealthOfAnUnreachableServer) {
  const std::string down = korvel::testing::RefusedLoopbackURL();
  // The port refuses connections, so all three addresses fail in transport. The message keeps the
  // last failure, which is why it names the base address "/api" and not /healthz.
  auto client = InitClient(down, "", "");
  ASSERT_TRUE(client);
  auto healthy = client->CheckHealth(ctx_);
  ASSERT_FALSE(healthy);
  EXPECT_TRUE(healthy.error().What().starts_with("server unreachable: Get \"" + down + "/api\": "))
      << healthy.error().What();
}

TEST(PortalClientSessionTest, SetTokenKeepsCookieAndCSRFAndDropsTheKey) {
  // Begins as an integration client with its own cookie name and CSRF value, so the checks below
  // can tell what SetToken keeps from what it drops.
  auto client = NewClient("https://h/api", "", "key", "sess", "csrf");
  ASSERT_TRUE(client);
  EXPECT_EQ(client->Session.Mode, kModeIntegrationAPIKey);
  client->SetToken("new-token");
  EXPECT_EQ(client->Session.Mode, kModeUser);
  EXPECT_EQ(client->Session.SessionToken, "new-token");
  EXPECT_EQ(client->Session.APIKey, "");
  EXPECT_EQ(client->Session.SessionCookieName, "sess");
  EXPECT_EQ(client->Session.CSRFToken, "csrf");

  auto derived = client->WithIntegrationAPIKey("other.example.com/", "k2");
  ASSERT_TRUE(derived);
  EXPECT_EQ(derived->BaseURL, "https://other.example.com/api");
  // Compares pointers: the derived client must use the very same HTTPClient, not an equal copy.
  EXPECT_EQ(derived->HTTPClient, client->HTTPClient);
  EXPECT_EQ(derived->Session.SessionCookieName, "sess");
}

TEST(PortalClientContextTest, StoredClientIsShared) {
  auto client = std::make_shared<Client>(*InitClient("h", "t", ""));
  cmdline::CommandContext ctx = WithAPIClient(cmdline::CommandContext(), client);
  // The context stores the shared pointer itself, so both lookups return this same object and a
  // change made through one is seen by the other holders.
  EXPECT_EQ(ClientFromContext(ctx), client);
  EXPECT_EQ(FromContext(ctx), client);
  EXPECT_EQ(ClientFromContext(cmdline::CommandContext()), nullptr);
  // EXPECT_DEATH runs the call in a child process, so the abort ends that child and not the test
  // program, and it matches the text against the child's stderr. ClientFromContext, just above,
  // answers the same empty context with a null pointer.
  EXPECT_DEATH(FromContext(cmdline::CommandContext()), "apiClient not present in context");
}

}  // namespace
}  // namespace korvel::cli::api
