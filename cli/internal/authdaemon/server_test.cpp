// The daemon's routes behind the key check, its start-up checks and its
// stop, over real HTTPS on loopback. Requests here provision nothing.
#include "cli/internal/authdaemon/server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "cli/internal/authdaemon/test_client.h"
#include "cli/internal/authdaemon/tls_cert.h"
#include "lib/http/http.h"
#include "tests/fixtures/paths/temp_dir.h"

namespace korvel::cli::authdaemon {
namespace {

using namespace std::chrono_literals;

// Tests derive wrong keys from this value by changing its case or cutting it short, so a new key
// needs those entries changed with it.
constexpr const char* kKey = "k3y-for-tests";

// Runs one Server on a background thread for each test that calls Start. The test thread talks to
// it through port_ and the certificate file, and the two threads meet again in Stop. TearDown
// calls Stop even when an assertion ended the test early, so the thread does not outlive its test.
class DaemonTest : public ::testing::Test {
 protected:
  void TearDown() override { Stop(); }

  // A valid configuration; the daemon's own checks want a positive port.
  Config MakeConfig(int port = 22123) const {
    Config cfg;
    cfg.port = port;
    cfg.preshared_key = kKey;
    cfg.ca_cert_path = dir_ + "/ca.pem";
    cfg.force = true;
    cfg.principals_file_path = dir_ + "/principals";
    return cfg;
  }

  // On a free port: the constructor takes the port 0 that NewServer refuses.
  void Start() {
    auto cert = GenerateTLSCert();
    ASSERT_TRUE(cert) << cert.error().What();
    testing::ListeningPort listening;
    // Port 0 lets the system pick a free port, which the on_listening callback then reports. The
    // callback has to be in the options here, before Run starts, or Wait would have nothing to
    // wait for.
    server_ = std::make_unique<Server>(MakeConfig(0), ServerOptions{.http = {.on_listening = listening.Callback()}},
                                       std::move(*cert));
    // HttpsRequest trusts this file as its CA, so it must be complete before the first Send. The
    // unnamed stream is closed at the end of the statement, which flushes it.
    std::ofstream(dir_ + "/cert.pem") << server_->tls_cert().identity.certificate_pem;
    // Run blocks until ctx_ is cancelled, hence the thread of its own. It stores its result in
    // run_ without a lock, so a test may read run_ after Stop has joined the thread, not before.
    thread_ = std::jthread([this] { run_ = server_->Run(ctx_); });
    port_ = listening.Wait();
    ASSERT_GT(port_, 0) << "the server did not start";
  }
  // Cancelling comes first, because the join would otherwise wait for a Run that has no reason to
  // return. The joinable check lets Stop run twice, as when a test calls it before TearDown does,
  // and also when Start failed before making the thread.
  void Stop() {
    ctx_.Cancel();
    if (thread_.joinable()) thread_.join();
  }

  Result<http::Response> Send(const std::string& method, const std::string& path, http::Headers headers,
                              const std::string& body = "") {
    return testing::HttpsRequest(port_, dir_ + "/cert.pem", method, path, std::move(headers), body);
  }

  test_paths::TempDir temp_{"authd-server-"};
  std::string dir_ = temp_.path();
  int port_ = 0;
  std::unique_ptr<Server> server_;
  // Run holds on to this context and to server_ while it works, so thread_ is declared after both:
  // members are destroyed in reverse order, and the thread is joined before what it uses goes
  // away.
  task::Context ctx_ = task::Context::Background().WithCancel();
  Status run_;
  std::jthread thread_;
};

// Sends every route with every key: 7 keys times 11 routes make 77 requests. The 3 valid keys must
// give each route's own reply, and the 4 invalid ones must give the same 401 on all of them.
TEST_F(DaemonTest, EveryPathAndMethodIsBehindTheKey) {
  Start();
  struct Key {
    std::string name;
    http::Headers headers;
    bool valid;
  };
  // The third entry checks that a bearer value of spaces counts as absent and does not hide the
  // good X-Preshared-Key. The case and prefix entries check that the key is compared exactly and
  // over its whole length.
  const Key keys[] = {
      {"bearer", {{"Authorization", std::string("Bearer ") + kKey}}, true},
      {"x-preshared-key", {{"X-Preshared-Key", kKey}}, true},
      {"blank bearer then header", {{"Authorization", "Bearer   "}, {"X-Preshared-Key", kKey}}, true},
      {"wrong", {{"Authorization", "Bearer nope"}, {"X-Preshared-Key", "nope"}}, false},
      {"wrong case", {{"X-Preshared-Key", "K3Y-FOR-TESTS"}}, false},
      {"prefix of the key", {{"X-Preshared-Key", "k3y"}}, false},
      {"none", {}, false},
  };
  struct Route {
    std::string method, path, body;
    int status;
    std::string reply;
  };
  // An empty JSON object is accepted with an empty reply, while a number for username and an empty
  // body are both 400. A known path with the wrong method gives 405, an unknown path 404, and
  // "/health/" is not the same path as "/health".
  const Route routes[] = {
      {"GET", "/health", "", 200, "{\"status\":\"ok\"}\n"},
      {"POST", "/health", "", 405, "Method Not Allowed\n"},
      {"DELETE", "/health", "", 405, "Method Not Allowed\n"},
      {"POST", "/connection", "{}", 200, ""},
      {"POST", "/connection", "{\"username\": 7}", 400, "Bad Request\n"},
      {"POST", "/connection", "", 400, "Bad Request\n"},
      {"GET", "/connection", "", 405, "Method Not Allowed\n"},
      {"PUT", "/connection", "{}", 405, "Method Not Allowed\n"},
      {"GET", "/health/", "", 404, "404 page not found\n"},
      {"GET", "/", "", 404, "404 page not found\n"},
      {"POST", "/other", "{}", 404, "404 page not found\n"},
  };
  for (const Key& key : keys) {
    for (const Route& route : routes) {
      auto reply = Send(route.method, route.path, key.headers, route.body);
      ASSERT_TRUE(reply) << reply.error().What();
      std::string where = key.name + " " + route.method + " " + route.path;
      // The key is checked before the route: without a valid one, "/other" answers 401 and not
      // 404, so the reply does not tell which paths exist.
      if (!key.valid) {
        EXPECT_EQ(reply->status, 401) << where;
        EXPECT_EQ(reply->body, "Unauthorized\n") << where;
        continue;
      }
      EXPECT_EQ(reply->status, route.status) << where;
      EXPECT_EQ(reply->body, route.reply) << where;
    }
  }
  auto health = Send("GET", "/health", {{"X-Preshared-Key", kKey}});
  EXPECT_EQ(health->Header("Content-Type"), "application/json");
  auto refused = Send("GET", "/health", {});
  EXPECT_EQ(refused->Header("Content-Type"), "text/plain; charset=utf-8");
  // "{}" provisioned nothing: no CA file and no principals file appeared.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/ca.pem"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/principals"));
}

// RawTls takes whatever certificate the server presents, so the fingerprint is computed from the
// handshake itself and compared with the one the server states.
TEST_F(DaemonTest, ServesTheCertificateWhoseFingerprintItReports) {
  Start();
  auto client = testing::RawTls::Connect(port_);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->PeerFingerprint(), server_->tls_cert().sha256_fingerprint);
}

TEST_F(DaemonTest, StopRemovesThePrincipalsFile) {
  Start();
  // The test makes this file itself, since no request here provisions a user; it stands for what
  // the daemon would have written.
  std::ofstream(dir_ + "/principals") << "{}\n";
  Stop();
  // Being stopped through its context counts as a normal end, so Run must report success.
  EXPECT_TRUE(run_) << run_.error().What();
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/principals"));
}

TEST_F(DaemonTest, BusyPortKeepsThePrincipalsFile) {
  Start();
  std::ofstream(dir_ + "/principals") << "{}\n";
  // Building the second server succeeds although the port is taken, because binding happens in
  // Run. It shares dir_, and so the principals path, with the first.
  auto second = NewServer(MakeConfig(port_));
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->addr(), ":" + std::to_string(port_));
  // This runs on the test's own thread and its context is never cancelled, so it returns here
  // because the bind fails.
  auto run = (*second)->Run(task::Context::Background());
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().What(), "listen tcp :" + std::to_string(port_) + ": bind: address already in use");
  // The file belongs to the server that is still running, so a start that fails must not clean it
  // up.
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/principals"));
}

TEST_F(DaemonTest, NewServerChecksItsConfiguration) {
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"port 0", [](Config& c) { c.port = 0; }, "port is required and must be positive"},
      {"negative port", [](Config& c) { c.port = -1; }, "port is required and must be positive"},
      {"port past 16 bits", [](Config& c) { c.port = 70000; }, "port must be at most 65535, got 70000"},
      {"port 65536", [](Config& c) { c.port = 65536; }, "port must be at most 65535, got 65536"},
      {"empty key", [](Config& c) { c.preshared_key = ""; }, "preshared key is required"},
      {"no CA path", [](Config& c) { c.ca_cert_path = ""; }, "CACertPath is required"},
      {"no principals path", [](Config& c) { c.principals_file_path = ""; }, "PrincipalsFilePath is required"},
      {"plain HTTP", [](Config& c) { c.disable_https = true; },
       "DisableHTTPS is not supported: the auth daemon serves HTTPS only"},
  };
  for (const Case& c : cases) {
    // Each case breaks one field of a fresh valid configuration, so the error can come from that
    // field alone. 65536 is the first value past the 16-bit limit of 65535.
    Config cfg = MakeConfig();
    c.change(cfg);
    auto server = NewServer(cfg);
    ASSERT_FALSE(server) << c.name;
    EXPECT_EQ(server.error().What(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace korvel::cli::authdaemon
