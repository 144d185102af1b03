/*
 * Keeps one fake engine for a whole suite on a socket path built from the process id, and resets
 * it before each test. A test sets replies with Serve, reaches the engine through a client on the
 * same path, and counts what arrived with Requests.
 */
#include "cli/cmd/testing/fake_engine_fixture.h"

#include <algorithm>

namespace korvel::cli::cmd::testing {

using namespace std::chrono_literals;

std::unique_ptr<korvel::testing::FakePortal> FakeEngineTest::server_;

void FakeEngineTest::SetUpTestSuite() {
  server_ = std::make_unique<korvel::testing::FakePortal>(CommandWorld::SocketPath("engine"));
}

void FakeEngineTest::TearDownTestSuite() { server_.reset(); }

void FakeEngineTest::SetUp() {
  // A failed ASSERT_TRUE returns from SetUp before the pointer is used, and gtest then leaves out
  // the test body.
  ASSERT_TRUE(server_ && server_->ok()) << "the fake engine did not start";
  server_->Reset();
}

tunnel::Client FakeEngineTest::EngineClient() { return tunnel::Client(CommandWorld::SocketPath("engine"), 2s); }

tunnel::Client FakeEngineTest::MissingEngineClient() {
  return tunnel::Client(CommandWorld::SocketPath("missing"), 2s);
}

void FakeEngineTest::Serve(const std::string& path, const std::string& body) {
  server_->RouteJson("GET", "/health", {{"status", "ok"}});
  server_->Route("GET", path, {.body = body});
}

int FakeEngineTest::Requests(const std::string& path) {
  auto requests = server_->Requests();
  return static_cast<int>(
      std::count_if(requests.begin(), requests.end(), [&](const auto& request) { return request.path == path; }));
}

}  // namespace korvel::cli::cmd::testing
