// The HTTPS server's time-outs, caps, head check and stop, with short
// intervals against a loopback listener.
#include "cli/internal/authdaemon/https_server.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "cli/internal/authdaemon/test_client.h"
#include "cli/internal/authdaemon/tls_cert.h"
#include "lib/http/http.h"
#include "tests/fixtures/paths/temp_dir.h"

namespace korvel::cli::authdaemon {
namespace {

using namespace std::chrono_literals;
using testing::RawTls;

// A server on its own thread with an echoing handler, stopped at the end.
class TestServer {
 public:
  // Runs ServeHttps on its own thread and returns only once the server is listening, so a test can
  // connect straight away. The thread starts last, when cert_ and the other members it reads are
  // already filled in.
  explicit TestServer(HttpsServerOptions options, Handler handler = nullptr) {
    cert_ = *GenerateTLSCert();
    // The temporary stream closes at the end of this statement, so the PEM is complete on disk
    // before Get hands its path to the client.
    std::ofstream(dir_ + "/cert.pem") << cert_.identity.certificate_pem;
    if (!handler) {
      handler = [](const task::Context&, const HttpRequest& request) {
        return HttpResponse{200, {}, request.method + " " + request.path + " " + request.body};
      };
    }
    testing::ListeningPort listening;
    // Must be set before the lambda below copies options; a callback set later would not reach the
    // server and Wait would have no port to return.
    options.on_listening = listening.Callback();
    HeadCheck check = [](const HttpRequest& head) -> std::optional<HttpResponse> {
      if (!head.Header("X-Deny").empty()) return TextError(401, "Unauthorized");
      return std::nullopt;
    };
    // Everything but the members is captured by copy, because the constructor's locals are gone
    // while the server still runs.
    thread_ = std::jthread([this, check, handler, options] {
      result_ = ServeHttps(ctx_, 0, cert_.identity, check, handler, options);
      // Comes after result_ is stored, so a caller that has seen Returned() give true may read
      // result().
      done_.set_value();
    });
    port_ = listening.Wait();
  }
  ~TestServer() { Stop(); }

  // A second call finds the thread no longer joinable and joins nothing, so a test may stop the
  // server itself before the destructor does. Two threads must not be in here together, as both
  // could try to join.
  void Stop() {
    ctx_.Cancel();
    if (thread_.joinable()) thread_.join();
  }
  // Waits for ServeHttps to return.
  bool Returned(std::chrono::milliseconds timeout) {
    // Waiting does not use up the future, so a test can ask repeatedly: StopIsGraceful expects
    // false first and true later.
    return done_future_.wait_for(timeout) == std::future_status::ready;
  }
  // The server thread writes this without a lock, so read it only after Stop or after Returned has
  // given true.
  const ServeResult& result() const { return result_; }
  int port() const { return port_; }

  Result<http::Response> Get(const std::string& path, http::Headers headers = {}, const std::string& method = "GET",
                             const std::string& body = "") {
    return testing::HttpsRequest(port_, dir_ + "/cert.pem", method, path, std::move(headers), body);
  }

 private:
  TlsCertificate cert_;
  test_paths::TempDir temp_{"authd-https-"};
  // Initialised from temp_, which must therefore stay declared above it; done_future_ depends on
  // done_ in the same way.
  std::string dir_ = temp_.path();
  int port_ = 0;
  task::Context ctx_ = task::Context::Background().WithCancel();
  ServeResult result_;
  std::promise<void> done_;
  std::future<void> done_future_ = done_.get_future();
  // Declared last, so it is destroyed, and joined if need be, before the members its lambda uses.
  std::jthread thread_;
};

// Short limits for the tests that measure them, still far above what a
// request takes on a loaded machine.
HttpsServerOptions Fast() {
  HttpsServerOptions options;
  options.read_header_timeout = 600ms;
  // Twice the header limit, so that the time taken shows which of the two cut off a stalled peer.
  options.read_timeout = 1200ms;
  options.write_timeout = 1200ms;
  options.idle_timeout = 600ms;
  options.shutdown_timeout = 5s;
  return options;
}

// The daemon's own limits, for the tests that measure none.
HttpsServerOptions Relaxed() {
  HttpsServerOptions options;
  // A request that hangs holds up the end of a test for 5 s here, not the default 10 s.
  options.shutdown_timeout = 5s;
  return options;
}

TEST(HttpsServer, ServesAndKeepsConnectionsAlive) {
  TestServer server(Relaxed());
  auto reply = server.Get("/x?q=1", {}, "POST", "hello");
  ASSERT_TRUE(reply) << reply.error().What();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "POST /x hello");

  // Two pipelined requests on one connection are answered in order.
  auto client = RawTls::Connect(server.port());
  ASSERT_TRUE(client);
  // Both requests go out in one write, so the server must keep the bytes of the second while it
  // answers the first. The second asks for the close; without it the connection would idle for 60
  // s and Read would give up after 2 s with closed unset.
  ASSERT_TRUE(
      client->Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  auto received = client->Read(2s);
  EXPECT_TRUE(received.closed);
  size_t a = received.data.find("GET /a "), b = received.data.find("GET /b ");
  EXPECT_NE(a, std::string::npos) << received.data;
  EXPECT_NE(b, std::string::npos) << received.data;
  EXPECT_LT(a, b);
}

TEST(HttpsServer, RefusedHeadIsAnsweredWithoutReadingTheBody) {
  TestServer server(Relaxed());
  auto client = RawTls::Connect(server.port());
  ASSERT_TRUE(client);
  // Declares ten million bytes and sends none. That is also over the 64 KiB body cap, so a 401 and
  // not a 413 shows that the head check is consulted first.
  ASSERT_TRUE(client->Send("POST /c HTTP/1.1\r\nHost: x\r\nX-Deny: 1\r\nContent-Length: 10000000\r\n\r\n"));
  auto received = client->Read(2s);
  EXPECT_EQ(received.data.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << received.data;
  EXPECT_TRUE(received.closed) << "an unread body must not stay on the connection";
}

TEST(HttpsServer, CapsBodyAndHeader) {
  TestServer server(Relaxed());
  // Exactly max_body_bytes, 65536: this size must pass, and the one with a single byte more must
  // not.
  std::string limit(64 << 10, 'a');
  auto at_limit = server.Get("/", {}, "POST", limit);
  ASSERT_TRUE(at_limit) << at_limit.error().What();
  EXPECT_EQ(at_limit->status, 200);

  auto over = server.Get("/", {}, "POST", limit + "a");
  ASSERT_TRUE(over) << over.error().What();
  EXPECT_EQ(over->status, 413);
  EXPECT_EQ(over->body, "Request Entity Too Large\n");

  // A chunked body has no length up front: it is cut while it is read.
  auto client = RawTls::Connect(server.port());
  ASSERT_TRUE(client);
  std::string chunked = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Each chunk is hexadecimal 400, or 1024 bytes. 64 of them just fill the cap and the 65th passes
  // it. The closing zero-length chunk is never sent, so the 413 cannot depend on the body being
  // complete.
  for (int i = 0; i < 70; ++i) chunked += "400\r\n" + std::string(1024, 'b') + "\r\n";
  ASSERT_TRUE(client->Send(chunked));
  EXPECT_EQ(client->Read(2s).data.rfind("HTTP/1.1 413 ", 0), 0u);

  // 20480 bytes in one header, against a cap of 16384 for the whole head.
  auto big_header = server.Get("/", {{"X-Big", std::string(20 << 10, 'h')}});
  ASSERT_TRUE(big_header) << big_header.error().What();
  EXPECT_EQ(big_header->status, 431);
}

// A plain TCP connection to the server from a loopback source address.
fsutil::UniqueFd ConnectFrom(const char* source, int port) {
  fsutil::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &address.sin_addr);
  // The port is still zero, so the kernel picks a free source port and only the address is fixed.
  // The same struct then becomes the destination, which is why sin_port is set after the bind.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  address.sin_port = htons(static_cast<uint16_t>(port));
  // The kernel completes a connection before the server accepts it, so one that is refused at
  // accept still connects here and is seen to close afterwards.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

// Whether the server closes the connection within the time.
bool ClosedWithin(const fsutil::UniqueFd& fd, std::chrono::milliseconds timeout) {
  pollfd pfd{fd.get(), POLLIN, 0};
  // A time-out, or a failed poll, counts as still open.
  if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char byte;
  // Readable with nothing to read means end of stream, and an error means a reset; both count as
  // closed. A byte of data means open, and is consumed.
  return ::recv(fd.get(), &byte, 1, MSG_DONTWAIT) <= 0;
}

// Silent connections (no TLS handshake) used to be accepted without limit.
TEST(HttpsServer, CapsConnectionsBeforeAuthentication) {
  HttpsServerOptions options = Relaxed();
  options.max_unauthenticated = 3;
  options.max_unauthenticated_per_source = 2;
  TestServer server(options);
  ASSERT_TRUE(server.Get("/warm-up"));  // the start-up probes are gone by now

  auto a1 = ConnectFrom("127.0.0.2", server.port());
  auto a2 = ConnectFrom("127.0.0.2", server.port());
  ASSERT_TRUE(a1 && a2);
  EXPECT_TRUE(ClosedWithin(ConnectFrom("127.0.0.2", server.port()), 2s)) << "third from one source";
  auto b1 = ConnectFrom("127.0.0.3", server.port());
  ASSERT_TRUE(b1);
  EXPECT_TRUE(ClosedWithin(ConnectFrom("127.0.0.4", server.port()), 2s)) << "fourth in all";
  // The refusals must not have pushed out connections that were already admitted.
  EXPECT_FALSE(ClosedWithin(a1, 100ms));
  EXPECT_FALSE(ClosedWithin(b1, 0ms));

  // A freed slot takes a client that authenticates; once past the check its
  // connection no longer counts.
  a1.Reset();
  std::unique_ptr<RawTls> client;
  // The server notices the reset connection in its own time, so the first attempts may still be
  // refused.
  for (auto deadline = std::chrono::steady_clock::now() + 5s; !client && std::chrono::steady_clock::now() < deadline;) {
    client = RawTls::Connect(server.port());
    if (!client) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto received = client->Read(300ms);
  EXPECT_EQ(received.data.rfind("HTTP/1.1 200 ", 0), 0u) << received.data;
  EXPECT_FALSE(received.closed);
  // a2 and b1 hold two places. This connection gets the third only if the client above, still
  // open, has stopped counting.
  auto c1 = ConnectFrom("127.0.0.4", server.port());
  ASSERT_TRUE(c1);
  EXPECT_FALSE(ClosedWithin(c1, 300ms));
}

TEST(HttpsServer, MalformedRequestIsBadRequest) {
  TestServer server(Relaxed());
  auto client = RawTls::Connect(server.port());
  ASSERT_TRUE(client);
  // The request line has no HTTP version, so it cannot be parsed, and the blank line leaves
  // nothing more to wait for.
  ASSERT_TRUE(client->Send("NOT HTTP\r\n\r\n"));
  auto received = client->Read(2s);
  EXPECT_EQ(received.data.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << received.data;
  EXPECT_TRUE(received.closed);
}

// Each phase of a connection has its own limit; a peer that stalls in it is cut off.
TEST(HttpsServer, SlowPeersAreCutOff) {
  TestServer server(Fast());
  struct Case {
    std::string name;
    bool handshake;
    std::string sent;
    std::chrono::milliseconds limit;
  };
  // The limits repeat those in Fast(): 600 ms for the handshake and for the header, 1200 ms for a
  // whole request. The header lacks its final blank line, and the body has 3 of its 10 bytes.
  const Case cases[] = {
      {"no handshake", false, "", 600ms},
      {"half a header", true, "GET / HTTP/1.1\r\nHost: x\r\n", 600ms},
      {"half a body", true, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", 1200ms},
  };
  for (const Case& c : cases) {
    auto client = RawTls::Connect(server.port(), c.handshake);
    ASSERT_TRUE(client) << c.name;
    // The server's clock may already be running by now, since its limits begin at the connection
    // or the handshake; the 50 ms allowed below covers that lead.
    auto start = std::chrono::steady_clock::now();
    if (!c.sent.empty()) {
      ASSERT_TRUE(client->Send(c.sent)) << c.name;
    }
    auto received = client->Read(3s);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(received.closed) << c.name;
    // A peer that runs out of time gets no error reply, just the close.
    EXPECT_EQ(received.data, "") << c.name;
    EXPECT_GE(took, c.limit - 50ms) << c.name;
    EXPECT_LT(took, c.limit + 1s) << c.name;
  }
}

TEST(HttpsServer, IdleConnectionIsClosed) {
  TestServer server(Fast());
  auto client = RawTls::Connect(server.port());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto start = std::chrono::steady_clock::now();
  auto received = client->Read(3s);
  EXPECT_NE(received.data.find("GET / "), std::string::npos);
  EXPECT_TRUE(received.closed);
  // The idle limit of 600 ms starts after the reply, hence later than start; the 50 ms is slack.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 550ms);
}

TEST(HttpsServer, ReplyAfterTheWriteTimeoutIsNotSent) {
  // Declared before the server, so it outlives the handler that refers to it; the locals in the
  // two stop tests below follow the same order.
  std::atomic<bool> finished = false;
  TestServer server(Fast(), [&finished](const task::Context&, const HttpRequest&) {
    // Longer than the write time-out of 1200 ms, which includes the handler's own time.
    std::this_thread::sleep_for(1600ms);
    finished = true;
    return HttpResponse{200, {}, "late"};
  });
  auto client = RawTls::Connect(server.port());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto received = client->Read(3s);
  // Read returns at the close, so this also requires that the connection stays open until the
  // handler is done: at 1200 ms the flag would still be false.
  EXPECT_TRUE(finished) << "the handler still runs to its end";
  EXPECT_TRUE(received.closed);
  EXPECT_EQ(received.data, "");
}

// A stop lets a request in progress finish, closes idle connections at once
// and accepts nothing new.
TEST(HttpsServer, StopIsGraceful) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  TestServer server(Fast(), [&](const task::Context&, const HttpRequest&) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    // Waiting gives up the mutex, so the test can set release while the request stays in progress.
    cv.wait(lock, [&] { return release; });
    return HttpResponse{200, {}, "finished"};
  });
  auto idle = RawTls::Connect(server.port());
  auto busy = RawTls::Connect(server.port());
  ASSERT_TRUE(idle && busy);
  ASSERT_TRUE(busy->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  {
    std::unique_lock lock(mu);
    // Stopping any earlier could find the busy connection outside a request, and it would be
    // closed without a reply.
    ASSERT_TRUE(cv.wait_for(lock, 2s, [&] { return entered; }));
  }
  // Stop joins the server thread and so blocks until the handler is released, which this thread
  // has yet to do. The steps up to the release must fit in the 1200 ms write time-out, or the
  // reply is dropped.
  std::jthread stopper([&server] { server.Stop(); });
  EXPECT_TRUE(idle->Read(1s).closed) << "an idle connection stays open during a stop";
  EXPECT_FALSE(server.Returned(200ms)) << "the stop did not wait for the request";
  EXPECT_FALSE(RawTls::Connect(server.port())) << "a new connection was accepted during a stop";
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  auto received = busy->Read(2s);
  EXPECT_NE(received.data.find("Connection: close"), std::string::npos) << received.data;
  EXPECT_NE(received.data.find("finished"), std::string::npos);
  EXPECT_TRUE(received.closed);
  EXPECT_TRUE(server.Returned(2s));
  // Ends the other call to Stop before result() is read and before the destructor calls Stop
  // again.
  stopper.join();
  EXPECT_TRUE(server.result().serve);
  EXPECT_FALSE(server.result().shutdown);
}

TEST(HttpsServer, StopGivesUpAfterItsLimit) {
  HttpsServerOptions options = Fast();
  options.shutdown_timeout = 300ms;
  std::atomic<bool> entered = false, cancelled = false;
  TestServer server(options, [&](const task::Context& ctx, const HttpRequest&) {
    entered = true;
    // Waits well past the 2 s allowed for the stop below, so a handler whose context is never
    // cancelled fails that check too.
    cancelled = ctx.WaitFor(5s);
    return HttpResponse{};
  });
  auto client = RawTls::Connect(server.port());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Waits up to 2 s for the handler to start, as a stop with no request in progress would never
  // reach its limit.
  for (int i = 0; i < 200 && !entered; ++i) std::this_thread::sleep_for(10ms);
  auto start = std::chrono::steady_clock::now();
  server.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(cancelled) << "the handler's context was not cancelled";
  // Running out of time is reported in shutdown alone; serve still counts as a success.
  EXPECT_TRUE(server.result().serve);
  ASSERT_TRUE(server.result().shutdown);
  EXPECT_EQ(server.result().shutdown->What(), "context deadline exceeded");
}

TEST(HttpsServer, BusyPortIsAnError) {
  TestServer first(Relaxed());
  auto cert = GenerateTLSCert();
  // Called on the test's own thread because it should fail at once. If the bind succeeded, nothing
  // would cancel this background context and the call would not return.
  ServeResult second = ServeHttps(
      task::Context::Background(), first.port(), cert->identity, [](const HttpRequest&) { return std::nullopt; },
      [](const task::Context&, const HttpRequest&) { return HttpResponse{}; });
  ASSERT_FALSE(second.serve);
  EXPECT_EQ(second.serve.error().What(),
            "listen tcp :" + std::to_string(first.port()) + ": bind: address already in use");
}

TEST(HttpsServer, RefusesTlsBelow12) {
  TestServer server(Relaxed());
  // The 1.2 connection that follows shows that the version, not an unreachable server, made this
  // one fail.
  EXPECT_FALSE(RawTls::Connect(server.port(), true, TLS1_1_VERSION));
  EXPECT_TRUE(RawTls::Connect(server.port(), true, TLS1_2_VERSION));
}

}  // namespace
}  // namespace korvel::cli::authdaemon
