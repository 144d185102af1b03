// Test support: a gtest fixture with a CommandWorld and a fake engine (the
// portal fixture on a unix socket of this test process), started once per
// suite and reset before each test.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "cli/cmd/testing/command_world.h"
#include "cli/internal/tunnel/client.h"
#include "tests/fixtures/portal/fake_portal.h"

namespace korvel::cli::cmd::testing {

class FakeEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  korvel::testing::FakePortal& engine() { return *server_; }
  // A control client for the fake engine (2 s per request).
  static tunnel::Client EngineClient();
  // A control client for a socket that does not exist.
  static tunnel::Client MissingEngineClient();
  // GET /health answers ok and GET path answers body.
  void Serve(const std::string& path, const std::string& body);
  // How many requests the engine got on path.
  int Requests(const std::string& path);

  CommandWorld world_;

 private:
  static std::unique_ptr<korvel::testing::FakePortal> server_;
};

}  // namespace korvel::cli::cmd::testing
