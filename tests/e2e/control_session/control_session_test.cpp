// One engine session without a data plane: the control-channel client against
// the fake control server over TLS, handlers wired to the status store the way
// the engine wires them, and the local API on a unix socket read by the
// command side's engine client.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/internal/tunnel/client.h"
#include "engine/api/api.h"
#include "engine/websocket/client.h"
#include "engine/websocket/client_test_support.h"
#include "lib/http/http.h"
#include "lib/json/json.h"
#include "tests/fixtures/control_server/control_server.h"
#include "tests/fixtures/control_server/test_ca.h"
#include "tests/fixtures/paths/temp_dir.h"

namespace korvel::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace websocket = engine::websocket;
using websocket::Eventually;
using websocket::LogCapture;

// Every secret of the test contains it, so one search finds a leak.
constexpr const char* kLeakMarker = "SECRET";
constexpr const char* kToken = "ctl-SECRET-token";
constexpr int64_t kSiteId = 7;
// Every wait below ends at its event; only a session that is stuck waits this
// long, so it also holds on a heavily loaded machine.
constexpr auto kEventBudget = 30s;

// What the handlers saw, in the order they ran.
class HandlerLog {
 public:
  void Add(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

// The server's answer to every registration: the site, then its relay (as a
// gzip frame), so a handler running out of turn shows in the order and the
// final status.
json RegistrationAnswer() {
  json add = {{"type", "client/wg/peer/add"},
              {"data", {{"siteId", kSiteId}, {"name", "office"}, {"endpoint", "198.18.0.7:51820"}}}};
  json relay = {{"type", "client/wg/peer/relay"},
                {"data", {{"siteId", kSiteId}, {"relayEndpoint", "198.18.0.1"}, {"relayPort", 21820}}}};
  return json::array({{{"message", add}}, {{"message", relay}, {"gzip", true}}});
}

int CountOnConnection(const json& messages, const std::string& type, const json& conn) {
  int count = 0;
  for (const auto& m : messages)
    if (m["type"] == type && m["conn"] == conn) ++count;
  return count;
}

TEST(ControlSessionTest, TokenPingsReconnectHandlersAndLocalAPI) {
  LogCapture::Get().Clear();
  ::unsetenv("SKIP_TLS_VERIFY");
  test_paths::TempDir dir("korvel-e2e-");
  auto ca = korvel::testing::MakeTestCA(dir.path());
  ASSERT_TRUE(ca) << ca.error().What();
  auto started = korvel::testing::ControlServer::Start({.cert_file = ca->cert_file, .key_file = ca->key_file});
  ASSERT_TRUE(started) << started.error().What();
  auto& server = **started;
  ASSERT_EQ(server.base_url().rfind("https://", 0), 0u);
  ASSERT_TRUE(server.TokenReplies(json::array(), json{{"token", kToken}}));
  ASSERT_TRUE(server.On("client/wg/register", RegistrationAnswer()));

  // The local API, as the engine starts it.
  const std::string socket_path = dir.Path("korvel.sock");
  auto api = engine::api::NewAPISocket(socket_path);
  api->SetVersion("1.5.2");
  api->SetAgent("korvel-e2e");
  ASSERT_TRUE(api->Start());

  HandlerLog handled;
  std::atomic<int> connects{0};
  websocket::ClientOptions options;
  options.ca_file = ca->ca_file;
  options.reconnect_interval = 100ms;
  options.close_wait = 300ms;
  options.write_timeout = 2s;
  options.dial_timeout = 3s;
  options.token_connect_timeout = 2s;
  options.token_timeout = 3s;
  options.disconnected_poll = 20ms;
  auto client = std::make_unique<websocket::Client>(
      websocket::Config{.ID = "dev-1", .Secret = "dev-SECRET-secret", .Endpoint = server.base_url(), .UserToken = ""},
      100ms, options);

  // The engine's wiring, narrowed to what the status store shows.
  client->OnConnect([&] {
    connects.fetch_add(1);
    api->SetConnectionStatus(true);
    client->StartPingMonitor();
    return client->SendMessage("client/wg/register", {{"publicKey", "cHVibGljLWtleQ=="}});
  });
  client->RegisterHandler("client/wg/peer/add", [&](const websocket::WSMessage& message) {
    // Slow enough that a second handler running beside it would overtake it.
    std::this_thread::sleep_for(50ms);
    const json& site = message.Data;
    api->AddPeerStatus(site["siteId"].get<int64_t>(), site["name"].get<std::string>(), true, 0ns,
                       site["endpoint"].get<std::string>(), false, false);
    api->SetRegistered(true);
    handled.Add("add");
  });
  client->RegisterHandler("client/wg/peer/relay", [&](const websocket::WSMessage& message) {
    const json& relay = message.Data;
    api->UpdatePeerRelayStatus(
        relay["siteId"].get<int64_t>(),
        relay["relayEndpoint"].get<std::string>() + ":" + std::to_string(relay["relayPort"].get<int>()), true);
    handled.Add("relay");
  });

  ASSERT_TRUE(client->Connect());
  ASSERT_TRUE(server.Wait("connections", 1, kEventBudget));
  ASSERT_TRUE(Eventually([&] { return handled.Entries().size() == 2; }, kEventBudget));
  ASSERT_TRUE(server.Wait("pings", 2, kEventBudget));
  ASSERT_TRUE(server.Wait("messages", 2, kEventBudget, "client/ping"));

  // The command side sees the engine and what the handlers stored.
  cli::tunnel::Client cli(socket_path, 2s);
  EXPECT_TRUE(cli.IsRunning());
  auto status = cli.GetStatus();
  ASSERT_TRUE(status) << status.error().What();
  EXPECT_TRUE(status->Connected);
  EXPECT_TRUE(status->Registered);
  EXPECT_FALSE(status->Terminated);
  EXPECT_EQ(status->Version, "1.5.2");
  EXPECT_EQ(status->Agent, "korvel-e2e");
  EXPECT_FALSE(status->Error);
  ASSERT_EQ(status->PeerStatuses.count(kSiteId), 1u);
  const auto& site = status->PeerStatuses.at(kSiteId);
  EXPECT_EQ(site.SiteName, "office");
  EXPECT_TRUE(site.Connected);
  EXPECT_TRUE(site.IsRelay);
  EXPECT_EQ(site.Endpoint, "198.18.0.1:21820");

  // The server drops the connection with an error code; the client dials
  // again with the cached token and the session resumes.
  ASSERT_TRUE(server.Drop(1011, "restarting"));
  ASSERT_TRUE(server.Wait("connections", 2, kEventBudget));
  ASSERT_TRUE(Eventually([&] { return connects.load() == 2 && handled.Entries().size() == 4; }, kEventBudget));
  EXPECT_EQ(handled.Entries(), (std::vector<std::string>{"add", "relay", "add", "relay"}));

  auto connections = server.Connections();
  ASSERT_TRUE(connections) << connections.error().What();
  ASSERT_EQ(connections->size(), 2u);
  const json second = (*connections)[1]["id"];
  EXPECT_EQ((*connections)[0]["close_code"], 1011);
  EXPECT_EQ((*connections)[1]["query"]["token"], kToken);
  auto token_requests = server.TokenRequests();
  ASSERT_TRUE(token_requests) << token_requests.error().What();
  EXPECT_EQ(token_requests->size(), 1u) << "the reconnect requests no new token";
  ASSERT_TRUE(Eventually([&] {
    auto messages = server.Messages();
    return messages && CountOnConnection(*messages, "client/ping", second) >= 2;
  }, kEventBudget));

  status = cli.GetStatus();
  ASSERT_TRUE(status) << status.error().What();
  EXPECT_TRUE(status->Connected);
  EXPECT_TRUE(status->PeerStatuses.at(kSiteId).IsRelay);

  // The engine's own lines reach the command side through GET "/logs".
  auto health = http::Do(task::Context::Background(),
                         {.url = "http://localhost/health", .timeout = 2s, .unix_socket = socket_path});
  ASSERT_TRUE(health) << health.error().What();
  EXPECT_EQ(health->status, 200);
  auto logs = http::Do(task::Context::Background(),
                       {.url = "http://localhost/logs?limit=500", .timeout = 2s, .unix_socket = socket_path});
  ASSERT_TRUE(logs) << logs.error().What();
  ASSERT_EQ(logs->status, 200);
  json entries = json::parse(logs->body, nullptr, false);
  ASSERT_TRUE(entries.is_array()) << logs->body;
  bool saw_read_error = false;
  for (const auto& entry : entries) {
    const std::string message = entry.value("message", "");
    if (message.find("websocket: read error") != std::string::npos && entry.value("level", "") == "error")
      saw_read_error = true;
    EXPECT_EQ(message.find(kLeakMarker), std::string::npos) << "a secret in the log ring: " << message;
  }
  EXPECT_TRUE(saw_read_error) << logs->body;

  client.reset();
  api.reset();
  for (const auto& line : LogCapture::Get().Lines())
    EXPECT_EQ(line.find(kLeakMarker), std::string::npos) << "a secret in a log line: " << line;
}

}  // namespace
}  // namespace korvel::e2e
