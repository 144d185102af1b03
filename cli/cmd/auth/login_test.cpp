#include "cli/cmd/auth/login.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "cli/cmd/auth/callback_server.h"
#include "lib/http/http.h"
#include "tests/fixtures/portal/fake_portal.h"
#include "tests/fixtures/ports/refused_port.h"

namespace korvel::cli::cmd::auth {
namespace {

using namespace std::chrono_literals;

// The order of the cuts matters: "/x/auth/api/" loses the slash, then "/api", then "/auth" and
// ends as "/x", while "/api/auth" loses only "/auth", since the cut for "/api" is already past.
// Path matching minds the case, so "/API/api" keeps "/API". A query or fragment stays in place
// behind the shortened path.
TEST(NormalizeEndpointTest, Table) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"portal.example.com", "https://portal.example.com"},
      {"  https://portal.example.com/  ", "https://portal.example.com"},
      {"https://h.example/x/auth/api/", "https://h.example/x"},
      {"https://h.example/api/auth", "https://h.example/api"},
      {"https://h.example/api", "https://h.example"},
      {"http://192.168.1.10:3000", "http://192.168.1.10:3000"},
      {"http://10.0.0.1:3000/portal/api?x=1#top", "http://10.0.0.1:3000/portal?x=1#top"},
      {"HTTPS://h.example", "https://h.example"},
      {"HtTp://X.TEST/API/api", "http://X.TEST/API"},
      {"HTTP://h.example/auth/", "http://h.example"},
      {"https://h.example:abc/api", "https://h.example:abc/api"},  // unparsable: left as prefixed
      {"https://h.example/a%zz/api", "https://h.example/a%zz/api"},
      {"   ", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeEndpoint(c.in), c.out) << c.in;
}

TEST(PkceTest, VerifierAndChallengeShapes) {
  // RFC 7636, appendix B.
  EXPECT_EQ(ComputeCodeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // 32 random bytes are 256 bits, which at 6 bits a character take 43 characters without padding.
  // The challenge encodes a SHA-256 digest, also 32 bytes, so it has the same length.
  auto a = GenerateCodeVerifier();
  auto b = GenerateCodeVerifier();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 43u);
  EXPECT_NE(*a, *b);
  // This alphabet needs no percent-encoding, so such a value can stand in a query as it is.
  EXPECT_TRUE(RE2::FullMatch(*a, "[A-Za-z0-9_-]{43}"));
  EXPECT_EQ(ComputeCodeChallenge(*a).size(), 43u);
}

TEST(PagesTest, FailurePageEscapesTheError) {
  // Escaping is a single pass: the "&" that begins an inserted entity is not escaped again, so "<"
  // gives "&lt;" and not "&amp;lt;".
  EXPECT_EQ(EscapeHTML(R"(<a href='x'>"&")"), "&lt;a href=&#39;x&#39;&gt;&#34;&amp;&#34;");
  // The error text holds the placeholder itself. Braces are not escaped, so it reaches the page
  // unchanged, and replacing every occurrence would expand text that came from the portal.
  const std::string page = FailurePage("denied <&> {{ERROR_MSG}}");
  EXPECT_NE(page.find("<p>denied &lt;&amp;&gt; {{ERROR_MSG}}</p>"), std::string::npos) << "only the first placeholder";
  EXPECT_NE(page.find("<title>Korvel · 终端授权未通过</title>"), std::string::npos);
  EXPECT_NE(SuccessPage().find("<title>Korvel · 终端授权成功</title>"), std::string::npos);
  for (const std::string& p : {page, SuccessPage()}) {
    EXPECT_EQ(p.find("src="), std::string::npos) << "no outside resources";
    EXPECT_EQ(p.find("<link"), std::string::npos);
  }
}

// The 3 s limit turns a server that never answers into a failed check instead of a hanging test.
Result<http::Response> Get(const std::string& url, const std::string& method = "GET") {
  return http::Do(task::Context::Background(), {.method = method, .url = url, .timeout = 3s});
}

TEST(CallbackServerTest, OneRouteGetOnly) {
  // Declared before the server, so the server is destroyed first and its handler never outlives
  // the counter it refers to.
  int calls = 0;
  auto server = CallbackServer::Start("/callback", [&](const CallbackRequest& r) {
    ++calls;
    // A name in the query maps to a list of values, and at() throws for an absent name, so
    // requests meant to reach this handler must carry a code.
    return CallbackReply{.status = 200, .body = "code=" + r.query.at("code").front()};
  });
  ASSERT_TRUE(server);
  const std::string base = "http://127.0.0.1:" + std::to_string((*server)->port());

  // The value is decoded once: "%2B" becomes "+", which a second pass would turn into a blank.
  auto ok = Get(base + "/callback?code=x%2By");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "code=x+y");
  EXPECT_EQ(ok->Header("Content-Type"), "text/html; charset=utf-8");

  auto post = Get(base + "/callback?code=z", "POST");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->Header("Allow"), "GET");
  // The path has to match as a whole; having "/callback" as its beginning is not enough.
  EXPECT_EQ(Get(base + "/callback/x?code=z")->status, 404);
  EXPECT_EQ(Get(base + "/?code=z")->status, 404);
  // Of the four requests only the first got to the handler; the wrong method and the two wrong
  // paths were answered before it.
  EXPECT_EQ(calls, 1);
}

// Returns a raw descriptor that the caller must own and close. Nothing is sent, so the server
// holds a connection without a request until the test writes to it.
int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  return fd;
}

// A browser's spare connection that never sends anything must neither block
// other requests nor the shutdown; a half-sent request gets the grace time.
TEST(CallbackServerTest, IdleAndHalfSentConnections) {
  auto server = CallbackServer::Start("/callback", [](const CallbackRequest&) { return CallbackReply{}; });
  ASSERT_TRUE(server);
  const int port = (*server)->port();
  fsutil::UniqueFd idle(ConnectLoopback(port));
  fsutil::UniqueFd half(ConnectLoopback(port));
  // The 24 bytes are the request line with its line end. The blank line that closes the headers is
  // missing, so the server cannot answer yet and has to count this connection as busy.
  ASSERT_EQ(send(half.get(), "GET /callback HTTP/1.1\r\n", 24, 0), 24);
  EXPECT_EQ(Get("http://127.0.0.1:" + std::to_string(port) + "/callback")->status, 200);

  const auto start = std::chrono::steady_clock::now();
  (*server)->Shutdown(300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound leaves 50 ms of slack under the 300 ms grace. The upper one shows that
  // shutdown gives up on the unfinished request once the grace is over.
  EXPECT_GE(took, 250ms) << "the half-sent request was given its grace";
  EXPECT_LT(took, 2s);
  char byte;
  // A result of 0 is an orderly close by the server. The test still holds its own end open, so the
  // close cannot have come from this side.
  EXPECT_EQ(recv(idle.get(), &byte, 1, 0), 0) << "idle connection closed";
  EXPECT_FALSE(Get("http://127.0.0.1:" + std::to_string(port) + "/callback")) << "no longer listening";
}

// A browser stand-in: follows the login address through the portal's
// redirect to our callback and keeps the page it ends on.
struct FollowingBrowser {
  std::string page;
  long status = 0;
  std::string url;
  Status operator()(const std::string& login_url) {
    url = login_url;
    auto r = http::Do(task::Context::Background(), {.url = login_url, .timeout = 5s, .follow_redirects = true});
    // Only a transfer without any response ends here. An HTTP refusal, such as the callback's 400,
    // is a response whose status and page are kept for the checks.
    if (!r) return Fail(r.error());
    status = r->status;
    page = r->body;
    return {};
  }
};

// Each test gets a new fixture and so a portal of its own, which is why a first login can expect
// "code-1".
class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(portal_.ok()); }
  korvel::testing::FakePortal portal_;
};

TEST_F(LoopbackTest, CodeRoundTripThroughThePortal) {
  // The browser is opened on another task, so the callback shares ownership and the object lives
  // as long as that task needs it.
  auto browser = std::make_shared<FollowingBrowser>();
  auto result = LoginWithLoopback(task::Context::Background(), portal_.base_url() + "/",
                                  {.open_browser = [browser](const std::string& u) { return (*browser)(u); }});
  ASSERT_TRUE(result) << result.error().What();
  EXPECT_EQ(result->Code, "code-1");
  EXPECT_EQ(result->Verifier.size(), 43u);
  EXPECT_TRUE(result->Token.empty());
  EXPECT_EQ(browser->status, 200);
  EXPECT_NE(browser->page.find("终端设备授权成功"), std::string::npos);
  EXPECT_TRUE(browser->url.starts_with(portal_.base_url() + "/login?redirect_uri=http%3A%2F%2F127.0.0.1%3A"))
      << browser->url;
  // The address carries the challenge of the very verifier that is returned; with any other pair
  // the portal would refuse the exchange.
  EXPECT_NE(browser->url.find("%2Fcallback&code_challenge=" + ComputeCodeChallenge(result->Verifier) +
                              "&code_challenge_method=S256&device_name="),
            std::string::npos)
      << browser->url;

  // The code and verifier are what the portal's exchange accepts.
  portal_.ScriptLogin({{"user", {{"id", 0}, {"email", "ann@example.com"}}}, {"virtualIp", "100.90.128.9"}});
  auto redo = LoginWithLoopback(task::Context::Background(), portal_.base_url(),
                                {.open_browser = [browser](const std::string& u) { return (*browser)(u); }});
  ASSERT_TRUE(redo);
  auto session = ExchangeCode(task::Context::Background(), portal_.base_url() + "/", *redo);
  ASSERT_TRUE(session) << session.error().What();
  EXPECT_EQ(session->SessionToken, "session-" + redo->Code);
  // The scripted user has id 0 and neither username nor fullname, so id, username and name fall
  // back to defaults, while the email passes through.
  EXPECT_EQ(session->UserID, "user") << "id 0";
  EXPECT_EQ(session->Username, "user");
  EXPECT_EQ(session->Name, "Korvel 用户");
  EXPECT_EQ(session->Email, "ann@example.com");
  EXPECT_EQ(session->VirtualIP, "100.90.128.9");

  // A code is good for one exchange: the same pair is refused the second time, and the portal's
  // message follows the prefix.
  auto again = ExchangeCode(task::Context::Background(), portal_.base_url(), *redo);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().What(), "授权换票失败: invalid code or verifier");
}

TEST_F(LoopbackTest, ErrorCallbackEscapesThePageNotTheError) {
  portal_.ScriptLogin({{"redirect", {{"error", "access denied <&>"}}}});
  auto browser = std::make_shared<FollowingBrowser>();
  auto result = LoginWithLoopback(task::Context::Background(), portal_.base_url(),
                                  {.open_browser = [browser](const std::string& u) { return (*browser)(u); }});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().What(), "授权失败: access denied <&>");
  EXPECT_EQ(browser->status, 400);
  EXPECT_NE(browser->page.find("access denied &lt;&amp;&gt;"), std::string::npos);

  // A callback with neither code, token nor error is a failure of its own; the unrelated "state"
  // does not count.
  portal_.ScriptLogin({{"redirect", {{"state", "x"}}}});
  auto empty = LoginWithLoopback(task::Context::Background(), portal_.base_url(),
                                 {.open_browser = [browser](const std::string& u) { return (*browser)(u); }});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().What(), "授权失败: 浏览器回调未包含有效的授权凭据");
}

TEST_F(LoopbackTest, CodeWinsOverTokenAndFirstCallbackWins) {
  portal_.ScriptLogin({{"redirect", {{"code", "c1"}, {"token", "t1"}}}});
  auto browser = std::make_shared<FollowingBrowser>();
  auto result = LoginWithLoopback(task::Context::Background(), portal_.base_url(), {.open_browser = [&](const std::string& u) {
                                    (*browser)(u);
                                    return (*browser)(u);  // a second callback changes nothing
                                  }});
  ASSERT_TRUE(result);
  // Both values are handed back, so preferring the code over the token is left to the caller.
  EXPECT_EQ(result->Code, "c1");
  EXPECT_EQ(result->Token, "t1");
}

TEST_F(LoopbackTest, TimeoutAndCancellation) {
  auto nothing = [](const std::string&) -> Status { return {}; };
  auto timed_out = LoginWithLoopback(task::Context::Background(), portal_.base_url(),
                                     {.timeout = 100ms, .open_browser = nothing});
  ASSERT_FALSE(timed_out);
  // The text is fixed and names the default of five minutes, so the 100 ms wait ends with the same
  // words.
  EXPECT_EQ(timed_out.error().What(), "等待浏览器授权超时 (5分钟)，请在终端重试");

  // Copies of a context share their cancellation, so cancelling the thread's copy ends the wait on
  // this one. The time-out stays at its default here, and the error code tells the two endings
  // apart.
  task::Context ctx = task::Context::Background().WithCancel();
  std::jthread cancel([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  auto cancelled = LoginWithLoopback(ctx, portal_.base_url(), {.open_browser = nothing});
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(ErrorCode::kCancelled));

  auto failing_browser = LoginWithLoopback(task::Context::Background(), portal_.base_url(),
                                           {.timeout = 100ms, .open_browser = [](const std::string&) -> Status {
                                              return Failf("no browser");
                                            }});
  EXPECT_EQ(failing_browser.error().What(), "等待浏览器授权超时 (5分钟)，请在终端重试") << "its failure is ignored";
}

TEST_F(LoopbackTest, ANameCutInAnEmojiStillLogsIn) {
  portal_.Route("POST", "/api/auth/client/exchange-token",
                {.body = R"({"code":0,"data":{"token":"t1","userInfo":{"id":7,"username":"bob","fullname":"Bob \ud83d"}}})"});
  auto session = ExchangeCode(task::Context::Background(), portal_.base_url(), {"c", "v", ""});
  ASSERT_TRUE(session) << session.error().What();
  EXPECT_EQ(session->SessionToken, "t1");
  EXPECT_EQ(session->Name, "Bob \ufffd");
}

TEST_F(LoopbackTest, ExchangeRefusals) {
  // A reply with code 0 is refused for the field it lacks or has in the wrong type, named by its
  // path; 4.5 is not rounded to an id. A refusal without a message, or a body that is not JSON,
  // gets the general text.
  struct Case {
    std::string name;
    korvel::testing::Answer answer;
    std::string error;
  } cases[] = {
      {"code 0 without token", {.body = R"({"code":0,"message":"ok","data":{"token":""}})"},
       "授权换票失败: 门户的答复中没有会话凭据 (token)"},
      {"code 0 without data", {.body = R"({"code":0,"message":"ok"})"}, "授权换票失败: 门户的答复中没有会话凭据 (token)"},
      {"user id of another type", {.body = R"({"code":0,"message":"ok","data":{"token":"t","userInfo":{"id":"../../etc"}}})"},
       "授权换票失败: 门户返回的用户 ID 无效 (data.userInfo.id: expected an integer, found a string)"},
      {"user id with a fraction", {.body = R"({"code":0,"data":{"token":"t","userInfo":{"id":4.5}}})"},
       "授权换票失败: 门户返回的用户 ID 无效 (data.userInfo.id: expected an integer, found a number with a fraction or an exponent)"},
      {"data of the wrong shape", {.body = R"({"code":0,"message":"ok","data":{"token":7}})"},
       "授权换票失败: 门户的答复无法读取 (data.token: expected a string, found a number)"},
      {"refused without message", {.status = 401, .body = R"({"code":401})"}, "授权换票失败: 授权码无效或已失效"},
      {"not JSON", {.status = 502, .body = "<html>bad gateway</html>"}, "授权换票失败: 授权码无效或已失效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    portal_.Route("POST", "/api/auth/client/exchange-token", c.answer);
    auto session = ExchangeCode(task::Context::Background(), portal_.base_url(), {"c", "v", ""});
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().What(), c.error);
  }
  auto requests = portal_.Requests();
  ASSERT_FALSE(requests.empty());
  auto body = nlohmann::json::parse(requests.back().body);
  EXPECT_EQ(body["osName"], "linux");
  EXPECT_EQ(body["osArch"], "amd64");
  EXPECT_EQ(body["code"], "c");
  EXPECT_EQ(body["codeVerifier"], "v");
  // The host name differs between machines, so the expected value comes from the same function.
  EXPECT_EQ(body["deviceName"], GetDeviceName());
  EXPECT_TRUE(body.contains("deviceFingerprint"));
  EXPECT_EQ(requests.back().headers.value("Accept", ""), "application/json");

  // With no reply at all the error has another prefix than a refusal. What follows it depends on
  // the failed connection, so only the start is compared.
  auto unreachable = ExchangeCode(task::Context::Background(), korvel::testing::RefusedLoopbackURL(), {"c", "v", ""});
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().What().starts_with("向网关换取会话凭据失败: ")) << unreachable.error().What();
}

}  // namespace
}  // namespace korvel::cli::cmd::auth
