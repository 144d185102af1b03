// Shared pieces of the client tests: a log capture and a poll-until helper.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/internal/logger/logger.h"
#include "engine/websocket/client.h"
#include "lib/json/json.h"
#include "tests/fixtures/control_server/control_server.h"
#include "tests/fixtures/wait/eventually.h"

namespace korvel::engine::websocket {

// Every engine log line of the process, captured from the first use on.
class LogCapture {
 public:
  // Lives until the process ends, as the logger that writes into it does.
  static LogCapture& Get() {
    static LogCapture capture;
    static const bool installed = [] {
      engine::internal::logger::Init(
          std::make_unique<engine::internal::logger::Logger>(false, [](std::string_view line) -> Status {
            std::lock_guard lock(capture.mu_);
            capture.lines_.emplace_back(line);
            return {};
          }));
      return true;
    }();
    (void)installed;
    return capture;
  }

  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Contains(std::string_view text) const {
    std::lock_guard lock(mu_);
    for (const auto& line : lines_)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  std::string All() const {
    std::string all;
    for (const auto& line : Lines()) all += line;
    return all;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

using ::korvel::testing::Eventually;

// Seconds on CLOCK_MONOTONIC, the clock of the fixture's times.
inline double MonotonicNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A plain fake control server per test, and clients with short intervals.
// Every test ends by checking that no log line carried a secret: all secrets
// of the tests contain "SECRET".
class ClientTest : public ::testing::Test {
 protected:
  static constexpr const char* kSecret = "dev-SECRET-1";
  static constexpr const char* kToken = "tok-SECRET-1";

  void SetUp() override {
    LogCapture::Get().Clear();
    auto server = korvel::testing::ControlServer::Start();
    ASSERT_TRUE(server) << server.error().What();
    server_ = std::move(*server);
    ASSERT_TRUE(server_->TokenReplies(nlohmann::json::array(), nlohmann::json{{"token", kToken}}));
  }

  void TearDown() override {
    for (const auto& line : LogCapture::Get().Lines())
      EXPECT_EQ(line.find("SECRET"), std::string::npos) << "a log line carries a secret: " << line;
  }

  static ClientOptions Fast() {
    ClientOptions options;
    options.reconnect_interval = std::chrono::milliseconds(100);
    options.close_wait = std::chrono::milliseconds(300);
    options.write_timeout = std::chrono::seconds(2);
    options.dial_timeout = std::chrono::seconds(3);
    options.token_connect_timeout = std::chrono::seconds(2);
    options.token_timeout = std::chrono::seconds(3);
    options.disconnected_poll = std::chrono::milliseconds(20);
    return options;
  }

  // Declare what its callbacks and handlers use before the client, so the
  // client ends first.
  std::unique_ptr<Client> MakeClient(ClientOptions options = Fast(), Duration ping_interval = std::chrono::hours(1),
                     std::string user_token = "", std::string base_url = "") {
    return std::make_unique<Client>(
        Config{.ID = "dev-1", .Secret = kSecret, .Endpoint = base_url.empty() ? server_->base_url() : base_url,
               .UserToken = std::move(user_token)},
        ping_interval, std::move(options));
  }

  // A client whose first connection is up (its onConnect ran).
  std::unique_ptr<Client> Connected(ClientOptions options = Fast(), Duration ping_interval = std::chrono::hours(1),
                    std::string user_token = "") {
    auto client = MakeClient(std::move(options), ping_interval, std::move(user_token));
    auto connected = std::make_shared<std::atomic<bool>>(false);
    client->OnConnect([connected] {
      connected->store(true);
      return Status{};
    });
    EXPECT_TRUE(client->Connect());
    EXPECT_TRUE(Eventually([&] { return connected->load(); }));
    return client;
  }

  nlohmann::json Messages(const std::string& type = "") {
    auto all = server_->Messages();
    EXPECT_TRUE(all) << all.error().What();
    if (!all) return nlohmann::json::array();
    nlohmann::json out = nlohmann::json::array();
    for (const auto& m : *all)
      if (type.empty() || (m["type"].is_string() && m["type"] == type)) out.push_back(m);
    return out;
  }
  nlohmann::json Connections() {
    auto all = server_->Connections();
    EXPECT_TRUE(all) << all.error().What();
    return all ? *all : nlohmann::json::array();
  }
  nlohmann::json TokenRequests() {
    auto all = server_->TokenRequests();
    EXPECT_TRUE(all) << all.error().What();
    return all ? *all : nlohmann::json::array();
  }
  void WaitFor(const std::string& what, int count, const std::string& type = "",
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto waited = server_->Wait(what, count, timeout, type);
    ASSERT_TRUE(waited) << waited.error().What() << "\nlog:\n" << LogCapture::Get().All();
  }

  std::unique_ptr<korvel::testing::ControlServer> server_;
};

}  // namespace korvel::engine::websocket
