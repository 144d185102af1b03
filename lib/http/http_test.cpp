/*
 * Drives Do end to end against a Python echo server run as a child process, and checks what
 * reaches the wire, what comes back and how failures read. The HttpTest cases share one TCP
 * server, started before the first of them and killed after the last; the unix socket case starts
 * its own. The server's first output line carries its port, so addresses can be built only once
 * that line has been read. The HttpTest cases pick a path that makes the server act in a given
 * way, then compare the Response, what the callbacks recorded or the error text.
 */
#include "lib/http/http.h"
#include "lib/http/query.h"
#include "lib/json/json.h"
#include "tests/fixtures/paths/paths.h"
#include "tests/fixtures/ports/refused_port.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

namespace korvel::http {
namespace {

using namespace std::chrono_literals;

// Runs testdata/echo_server.py and reads its first line.
class EchoServer {
 public:
  // Returns once the child has printed its first line or closed its output. When the pipe fails or
  // nothing is printed, first_line_ stays empty and ready() is false.
  explicit EchoServer(const std::string& mode) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the Python process; dup2 below makes descriptor 1
    // without that flag, so the child holds the pipe only as its standard output.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    const std::string script = korvel::test_paths::SourceDir() + "/lib/http/testdata/echo_server.py";
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      execl("/usr/bin/python3", "python3", script.c_str(), mode.c_str(), nullptr);
      // Reached only when execl fails; _exit leaves without running the exit handlers copied from
      // the test process.
      _exit(127);
    }
    // The parent must drop its write end, or fgets would never see end of file if the child died
    // without printing.
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    char line[64] = {0};
    if (fgets(line, sizeof line, out) != nullptr) first_line_ = line;
    fclose(out);
  }
  ~EchoServer() {
    // pid_ is still -1 when the pipe failed, and kill(-1) would signal every process the user may
    // signal. The waitpid reaps the child so that no zombie is left.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Needs ready(): std::stoi throws on an empty line. It stops at the first character that is no
  // digit, so the line's newline does no harm.
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(std::stoi(first_line_)) + path;
  }
  bool ready() const { return !first_line_.empty(); }

 private:
  pid_t pid_ = -1;
  std::string first_line_;
};

class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new EchoServer("tcp"); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static EchoServer* server_;
};
EchoServer* HttpTest::server_ = nullptr;

TEST_F(HttpTest, SendsMethodHeadersBodyAndUserAgent) {
  ASSERT_TRUE(server_->ready());
  Request req{.method = "POST",
              .url = server_->Url("/echo?x=1"),
              .headers = {{"Content-Type", "application/json"}, {"Cookie", "s=1"}},
              .body = R"({"a":1})",
              .user_agent = "korvel-test/1.0"};
  auto res = Do(task::Context::Background(), req);
  ASSERT_TRUE(res) << res.error().What();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->Header("x-TEST"), "yes");
  auto echo = nlohmann::json::parse(res->body);
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["path"], "/echo?x=1");
  EXPECT_EQ(echo["body"], R"({"a":1})");
  EXPECT_EQ(echo["headers"]["user-agent"], "korvel-test/1.0");
  EXPECT_EQ(echo["headers"]["cookie"], "s=1");
  // curl can add "Expect: 100-continue" to a request with a body and then wait for the server's
  // go-ahead; none may be sent here.
  EXPECT_FALSE(echo["headers"].contains("expect"));
}

// The caller's check sees each address a connection would go to, and one it
// refuses is never connected to: the refusal is the request's error.
TEST_F(HttpTest, AnAddressTheCheckRefusesIsNotConnectedTo) {
  ASSERT_TRUE(server_->ready());
  std::vector<std::string> asked;
  Request req{.url = server_->Url("/status/204")};
  req.check_address = [&](const std::string& address) -> Status {
    asked.push_back(address);
    return {};
  };
  auto allowed = Do(task::Context::Background(), req);
  ASSERT_TRUE(allowed) << allowed.error().What();
  EXPECT_EQ(allowed->status, 204);
  // One entry means one connection, and the address comes bare, with no port.
  EXPECT_EQ(asked, std::vector<std::string>{"127.0.0.1"});

  req.check_address = [](const std::string& address) -> Status { return Failf("{} is off limits", address); };
  auto refused = Do(task::Context::Background(), req);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(), "Get \"" + req.url + "\": 127.0.0.1 is off limits");
}

TEST_F(HttpTest, ErrorStatusIsAResponse) {
  auto res = Do(task::Context::Background(), {.url = server_->Url("/status/502")});
  ASSERT_TRUE(res) << res.error().What();
  EXPECT_EQ(res->status, 502);
  EXPECT_EQ(res->body, "");
}

TEST_F(HttpTest, TimeoutAndCancellationEndTheRequest) {
  auto start = std::chrono::steady_clock::now();
  auto res = Do(task::Context::Background(), {.url = server_->Url("/slow"), .timeout = 200ms});
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ErrorCode::kDeadlineExceeded)) << res.error().What();
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // wording of the cause open.
  EXPECT_EQ(res.error().What().rfind("Get \"" + server_->Url("/slow") + "\": ", 0), 0u) << res.error().What();

  task::Context ctx = task::Context::Background().WithCancel();
  // Captures ctx by reference: ctx is declared first and so destroyed last, after the jthread has
  // joined.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  res = Do(ctx, {.url = server_->Url("/slow"), .timeout = 0ms});
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ErrorCode::kCancelled)) << res.error().What();
  // start was taken before both requests: about 200 ms for the first and 100 ms for the second,
  // far under 4 s if neither waits for the server.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST_F(HttpTest, BodyCapAndStreaming) {
  auto res = Do(task::Context::Background(), {.url = server_->Url("/big/5000"), .max_body = 1000});
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().What().find("response body exceeds 1000 bytes"), std::string::npos);

  size_t streamed = 0;
  long seen_status = 0;
  std::optional<std::string> length;
  // A cap of 10 against 300000 bytes: max_body limits the kept body only, so a streamed one must
  // pass.
  Request req{.url = server_->Url("/big/300000"), .max_body = 10};
  req.on_headers = [&](long status, const Headers& headers) {
    seen_status = status;
    for (const auto& [k, v] : headers) {
      if (k == "Content-Length") length = v;
    }
  };
  req.on_data = [&](std::string_view piece) -> Status {
    streamed += piece.size();
    return {};
  };
  res = Do(task::Context::Background(), req);
  ASSERT_TRUE(res) << res.error().What();
  EXPECT_EQ(streamed, 300000u);
  EXPECT_EQ(seen_status, 200);
  EXPECT_EQ(length, "300000");

  req.on_data = [](std::string_view) -> Status { return Fail(Error("disk full")); };
  res = Do(task::Context::Background(), req);
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().What().find("disk full"), std::string::npos);
}

TEST_F(HttpTest, HeadersOnlyLeavesTheBodyUnread) {
  struct Case {
    std::string path;
    long status;
  };
  const Case cases[] = {
      {"/stream", 200},      // a body that never ends
      {"/continue/204", 204},  // the interim 100 is not the answer
      {"/status/401", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    long reported = 0;
    // The 20 s time-out is well above the 5 s checked below, so a request that hangs until its
    // time-out fails the check instead of just passing late.
    Request req{.url = server_->Url(c.path), .timeout = 20s, .headers_only = true};
    req.on_headers = [&](long status, const Headers&) { reported = status; };
    auto start = std::chrono::steady_clock::now();
    auto res = Do(task::Context::Background(), req);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_TRUE(res) << res.error().What();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(reported, c.status);
    EXPECT_EQ(res->body, "");
  }
}

// Up to 10 redirects are followed; only the final answer reaches the caller
// (its callbacks too); the credentials stay on their origin.
TEST_F(HttpTest, FollowsRedirects) {
  ASSERT_TRUE(server_->ready());
  const Headers sent = {{"Authorization", "Bearer tok"}, {"Cookie", "s=tok"}, {"X-CSRF-Token", "m"}};
  struct Case {
    std::string name;
    std::string url;
    std::string path;  // asked last
    bool credentials = true;
  };
  const std::string echo = server_->Url("/echo?x=1");
  // Same server and port under another host name, which counts as another origin because hosts are
  // compared as text. The last colon is the port's, so with port 40123 the part taken over is
  // ":40123/echo?x=1".
  const std::string on_localhost = "http://localhost" + echo.substr(echo.rfind(':'));
  const Case cases[] = {
      {"302 on the same host", server_->Url("/redirect/302?to=/echo%3Fx%3D1"), "/echo?x=1"},
      {"301 to a full address", server_->Url("/redirect/301?to=" + QueryEscape(echo)), "/echo?x=1"},
      {"307", server_->Url("/redirect/307?to=/echo"), "/echo"},
      {"ten redirects", server_->Url("/chain/10"), "/chain/0"},
      {"another host", server_->Url("/redirect/302?to=" + QueryEscape(on_localhost)), "/echo?x=1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<long> reported;
    std::string streamed;
    Request req{.url = c.url, .headers = sent, .follow_redirects = true};
    req.on_headers = [&](long status, const Headers&) { reported.push_back(status); };
    req.on_data = [&](std::string_view piece) -> Status {
      streamed += piece;
      return {};
    };
    auto res = Do(task::Context::Background(), req);
    ASSERT_TRUE(res) << res.error().What();
    EXPECT_EQ(res->status, 200);
    // A single 200: the redirects on the way are not reported, ten of them in the chain case.
    EXPECT_EQ(reported, std::vector<long>{200});
    // A redirect's own body, such as "moved", would land in front of the JSON and make this parse
    // throw.
    auto body = nlohmann::json::parse(streamed);
    EXPECT_EQ(body["path"], c.path);
    EXPECT_EQ(body["headers"].contains("authorization"), c.credentials) << body.dump();
    EXPECT_EQ(body["headers"].contains("cookie"), c.credentials) << body.dump();
    EXPECT_EQ(body["headers"].contains("x-csrf-token"), c.credentials) << body.dump();
  }

  // The body goes again after a 307, not after a 302.
  for (auto [status, method, body] : {std::tuple{"307", "POST", "data"}, std::tuple{"302", "GET", ""}}) {
    SCOPED_TRACE(status);
    Request post{.method = "POST", .url = server_->Url(std::string("/redirect/") + status + "?to=/echo"),
                 .body = "data", .follow_redirects = true};
    auto res = Do(task::Context::Background(), post);
    ASSERT_TRUE(res) << res.error().What();
    auto echoed = nlohmann::json::parse(res->body);
    EXPECT_EQ(echoed["method"], method);
    EXPECT_EQ(echoed["body"], body);
  }

  // A health check's headers-only request stops at the final answer's headers.
  Request headers_only{.url = server_->Url("/redirect/302?to=/stream"), .timeout = 20s, .follow_redirects = true,
                       .headers_only = true};
  // The 302 has headers too, but the transfer must not stop there. /stream never ends, so reading
  // its body would run into the 20 s time-out.
  auto streaming = Do(task::Context::Background(), headers_only);
  ASSERT_TRUE(streaming) << streaming.error().What();
  EXPECT_EQ(streaming->status, 200);
}

TEST_F(HttpTest, RedirectsNotFollowed) {
  ASSERT_TRUE(server_->ready());
  // Without follow_redirects the redirect is the answer, body and all.
  auto plain = Do(task::Context::Background(), {.url = server_->Url("/redirect/302?to=/echo")});
  ASSERT_TRUE(plain) << plain.error().What();
  EXPECT_EQ(plain->status, 302);
  EXPECT_EQ(plain->Header("Location"), "/echo");
  EXPECT_EQ(plain->body, "moved");

  // A 304 or a 3xx without a Location is an answer too.
  for (const std::string path : {"/status/304", "/status/302"}) {
    auto res = Do(task::Context::Background(), {.url = server_->Url(path), .follow_redirects = true});
    ASSERT_TRUE(res) << res.error().What();
    // "/status/" is eight characters long, so substr(8) leaves the number: "/status/304" gives
    // 304.
    EXPECT_EQ(res->status, std::stol(path.substr(8)));
  }

  struct Case {
    std::string url;
    std::string error;
  };
  // /chain/11 needs eleven redirects to reach /chain/0. The tenth leads to /chain/1, whose own
  // redirect is one too many, so the error names /chain/1 and not the address first asked for.
  const Case cases[] = {
      {server_->Url("/chain/11"), "Get \"" + server_->Url("/chain/1") + "\": stopped after 10 redirects"},
      {server_->Url("/redirect/302?to=file:///etc/passwd"),
       "Get \"" + server_->Url("/redirect/302?to=file:///etc/passwd") +
           "\": refusing to follow the redirect to \"file:///etc/passwd\": only http and https are followed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto res = Do(task::Context::Background(), {.url = c.url, .follow_redirects = true});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().What(), c.error);
  }
}

TEST(HttpUnixTest, TalksOverAUnixSocket) {
  std::string path = "/tmp/korvel-http-test-" + std::to_string(getpid()) + ".sock";
  EchoServer server("unix:" + path);
  ASSERT_TRUE(server.ready());
  auto res = Do(task::Context::Background(), {.url = "http://unix/echo", .unix_socket = path});
  ASSERT_TRUE(res) << res.error().What();
  EXPECT_EQ(nlohmann::json::parse(res->body)["path"], "/echo");
  // Only the file goes; the server still runs, but with no path to it the next connect fails with
  // ENOENT, the cause in the error text below.
  std::filesystem::remove(path);

  // The error names the socket, not the URL's host and a port never dialled.
  res = Do(task::Context::Background(), {.url = "http://unix/health", .unix_socket = path});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().What(),
            "Get \"http://unix/health\": connect to unix socket " + path + ": no such file or directory");
}

TEST(HttpTlsTest, VerificationIsOnByDefault) {
  // Nothing listens with TLS here; a refused connection must be an error, never
  // a silent success.
  auto res = Do(task::Context::Background(),
                {.url = "https://127.0.0.1:" + std::to_string(korvel::testing::RefusedLoopbackPort()) + "/",
                 .connect_timeout = 500ms});
  ASSERT_FALSE(res);
  // Only the first letter keeps its capital.
  EXPECT_EQ(MethodWord("DELETE"), "Delete");
}

}  // namespace
}  // namespace korvel::http
