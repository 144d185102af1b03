// Shared pieces of the engine tests: a fake control server, an engine with
// short intervals and the test's own DNS sources, and access to the engine's
// inner steps.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "engine/client/client.h"
#include "engine/client/netns_test_support.h"
#include "engine/websocket/client_test_support.h"
#include "lib/json/json.h"
#include "tests/fixtures/control_server/control_server.h"
#include "tests/fixtures/paths/temp_dir.h"
#include "tests/fixtures/procinfo/thread_waits.h"

namespace korvel::engine::client {

using websocket::Eventually;
using websocket::LogCapture;

class ClientTestAccess {
 public:
  static void StartDNSWatchdog(Client& c, const std::string& name) { c.StartDNSWatchdog(name); }
  static Status RequestJITConnect(Client& c, const api::JITConnectionRequest& request) {
    return c.RequestJITConnect(request);
  }
  static std::shared_ptr<internal::bind::SharedBind> SharedBind(Client& c) {
    std::lock_guard lock(c.run_.mu);
    return c.run_.shared_bind;
  }
  // Puts a shared socket or a WireGuard device in the run's place, as a run's
  // set-up does; the previous shared socket gives back its reference.
  static void SetSharedBind(Client& c, std::shared_ptr<internal::bind::SharedBind> bind) {
    std::shared_ptr<internal::bind::SharedBind> previous;
    {
      std::lock_guard lock(c.run_.mu);
      previous = std::exchange(c.run_.shared_bind, std::move(bind));
    }
    if (previous) (void)previous->Release();
  }
  static void SetDevice(Client& c, std::shared_ptr<wireguard::Device> device) {
    std::lock_guard lock(c.run_.mu);
    c.run_.data_plane.device = std::move(device);
  }
  static std::shared_ptr<wireguard::Device> Device(Client& c) {
    std::lock_guard lock(c.run_.mu);
    return c.run_.data_plane.device;
  }
  static std::shared_ptr<device::MiddleDevice> MiddleDevice(Client& c) {
    std::lock_guard lock(c.run_.mu);
    return c.run_.data_plane.middle_device;
  }
  static std::shared_ptr<peers::PeerManager> PeerManager(Client& c) { return c.GetPeerManager(); }
  // Puts a peer manager in the run's place, as the data-plane bring-up does.
  static void SetPeerManager(Client& c, std::shared_ptr<peers::PeerManager> manager) {
    std::unique_lock lock(c.peer_manager_.mu);
    c.peer_manager_.manager = std::move(manager);
  }
  static std::shared_ptr<internal::holepunch::Manager> HolePunch(Client& c) { return c.HolePunchManager(); }
  static pid_t WatchdogPid(Client& c) {
    std::lock_guard lock(c.run_.mu);
    return c.run_.dns_watchdog.pid();
  }
  static void AuthError(Client& c, int status, const std::string& message) {
    c.OnControlChannelAuthError(status, message);
  }
  static void HandleClientError(Client& c, const nlohmann::json& data) {
    c.HandleClientError({.Type = "client/error", .Data = data});
  }
};

// The threads of this process.
inline int ThreadCount() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

// The index of the first log line holding the text, or -1.
inline int LogIndex(const std::vector<std::string>& lines, std::string_view text) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
  return -1;
}

// The control-channel tests' short intervals.
struct FastChannel : websocket::ClientTest {
  using websocket::ClientTest::Fast;
};

class EngineTest : public ::testing::Test {
 protected:
  static constexpr const char* kObfuscationKey = "00112233445566778899aabbccddeeff";
  static constexpr const char* kSecret = "dev-SECRET-1";
  static constexpr const char* kUserToken = "user-SECRET-1";
  // Far beyond what a stop takes on a loaded machine, well within ctest's limit.
  static constexpr std::chrono::seconds kTeardownBound{120};

  void SetUp() override {
    LogCapture::Get().Clear();
  }

  // The fake control server, started on first use: tests without a run do
  // without it.
  korvel::testing::ControlServer& Server() {
    if (!server_) {
      auto server = korvel::testing::ControlServer::Start();
      EXPECT_TRUE(server) << server.error().What();
      if (!server) std::abort();
      server_ = std::move(*server);
      EXPECT_TRUE(server_->TokenReplies(nlohmann::json::array(), nlohmann::json{{"token", "control-SECRET-1"}}));
    }
    return *server_;
  }

  void TearDown() override {
    // The engine's stop and the runs' return on a thread of their own: a
    // teardown that hangs says where every thread waits, with the engine's
    // log, rather than running into ctest's limit.
    task::Event ended;
    std::thread teardown([&] {
      engine_.reset();
      runs_.clear();
      ended.Set();
    });
    if (!ended.WaitFor(kTeardownBound)) {
      fprintf(stderr, "the engine's teardown still waits after %lld s; its threads:\n%s\nengine log:\n%s",
              static_cast<long long>(kTeardownBound.count()), korvel::testing::ThreadWaits(::getpid()).c_str(),
              LogCapture::Get().All().c_str());
      std::abort();
    }
    teardown.join();
    if (HasFailure()) fprintf(stderr, "engine log:\n%s", LogCapture::Get().All().c_str());
    for (const auto& line : LogCapture::Get().Lines())
      EXPECT_EQ(line.find("SECRET"), std::string::npos) << "a log line carries a secret: " << line;
  }

  ClientConfig BaseConfig() {
    ClientConfig config;
    config.LogLevel = "debug";
    config.SocketPath = dir_ + "/korvel.sock";
    config.ObfuscationKey = kObfuscationKey;
    config.Version = "1.5.2";
    config.Agent = "Korvel CLI";
    config.SkipPermissionCheck = true;
    return config;
  }

  EngineOptions FastOptions() {
    EngineOptions options;
    options.dns_monitor_interval = std::chrono::hours(1);
    options.dns_sources.read = [this] {
      std::lock_guard lock(dns_mu_);
      return system_dns_;
    };
    options.dns_sources.probe = [this](const std::string& server) -> Status {
      std::lock_guard lock(dns_mu_);
      if (dead_dns_.count(server) != 0) return Failf("no answer from {}", server);
      return {};
    };
    options.control_channel = FastChannel::Fast();
    options.control_ping_interval = std::chrono::hours(1);
    options.register_delay = std::chrono::milliseconds(20);
    options.ping_request_interval = std::chrono::milliseconds(50);
    options.api.token_path = dir_ + "/korvel-api.token";
    return options;
  }

  TunnelConfig BaseTunnel() {
    TunnelConfig tunnel;
    tunnel.Endpoint = Server().base_url();
    tunnel.ID = "dev-1";
    tunnel.Secret = kSecret;
    tunnel.UserToken = kUserToken;
    tunnel.MTU = 1280;
    tunnel.DNS = "198.18.0.1";
    tunnel.InterfaceName = "korvel";
    tunnel.Holepunch = true;
    tunnel.OverrideDNS = true;
    return tunnel;
  }

  Client& MakeEngine(ClientConfig config, EngineOptions options) {
    auto made = Init(ctx_, config, std::move(options));
    EXPECT_TRUE(made) << made.error().What();
    engine_ = std::move(*made);
    return *engine_;
  }
  Client& MakeEngine() { return MakeEngine(BaseConfig(), FastOptions()); }

  // StartTunnel on a task of the test, as the embedding program runs it. The
  // task holds the engine itself, not engine_, which TearDown resets while a
  // run that a failed step left going ends.
  void StartRun(TunnelConfig tunnel) {
    runs_.emplace_back([this, engine = engine_.get(), tunnel] {
      engine->StartTunnel(tunnel);
      ++runs_returned_;
    });
  }
  void StartRun() { StartRun(BaseTunnel()); }

  // Runs body on a thread inside the network and mount namespaces of pid,
  // where the engine, its tasks and the fake control server then live; the
  // run is stopped and everything of the engine torn down there too (a
  // failed step leaves the run going: its task returns once it stops).
  void InNamespacesOf(pid_t pid, const std::function<void()>& body) {
    std::thread([&] {
      Status entered = EnterNamespacesOf(pid);
      ASSERT_TRUE(entered) << entered.error().What();
      body();
      if (engine_) (void)engine_->StopTunnel();
      runs_.clear();
      engine_.reset();
      server_.reset();
    }).join();
  }

  void WaitFor(const std::string& what, int count, const std::string& type = "",
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto waited = Server().Wait(what, count, timeout, type);
    ASSERT_TRUE(waited) << waited.error().What() << "\nlog:\n" << LogCapture::Get().All();
  }
  nlohmann::json Messages(const std::string& type) {
    auto all = Server().Messages();
    EXPECT_TRUE(all) << all.error().What();
    nlohmann::json out = nlohmann::json::array();
    if (!all) return out;
    for (const auto& m : *all)
      if (m["type"].is_string() && m["type"] == type) out.push_back(m);
    return out;
  }
  nlohmann::json Connections() {
    auto all = Server().Connections();
    EXPECT_TRUE(all) << all.error().What();
    return all ? *all : nlohmann::json::array();
  }

  void SetSystemDNS(std::vector<std::string> servers, std::set<std::string> dead = {}) {
    std::lock_guard lock(dns_mu_);
    system_dns_ = std::move(servers);
    dead_dns_ = std::move(dead);
  }

  test_paths::TempDir temp_{"korvel-engine-"};
  // The test's folder (socket, token, log files).
  const std::string dir_ = temp_.path();
  std::unique_ptr<korvel::testing::ControlServer> server_;
  task::Context ctx_ = task::Context::Background().WithCancel();
  std::mutex dns_mu_;
  std::vector<std::string> system_dns_;
  std::set<std::string> dead_dns_;
  std::atomic<int> runs_returned_{0};
  // Declared after what their tasks use, so they are joined first.
  std::vector<std::jthread> runs_;
  std::unique_ptr<Client> engine_;
};

}  // namespace korvel::engine::client
