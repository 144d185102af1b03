// An update the engine cannot apply (its new endpoint name does not resolve,
// as in a DNS outage) leaves the site on its old endpoint, and that endpoint
// stays held against the routes that come later: another site publishing a
// subnet that holds it is not routed, and the site keeps working.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "lib/json/json.h"
#include "tests/e2e/harness/scenario_test.h"
#include "tests/e2e/hostile_server/hostile.h"
#include "tests/e2e/hostile_server/name_server.h"

namespace korvel::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class FailedUpdateScenario : public ScenarioTest {
 protected:
  void SetUp() override {
    ScenarioTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The engine's resolver knows no name but this one.
    dns_ = std::make_unique<hostile::LoopbackNameServer>("gw1.corp.test", "198.18.1.2");
    ASSERT_TRUE(dns_->ok());
    ASSERT_TRUE(world_->Login());
  }

  std::unique_ptr<hostile::LoopbackNameServer> dns_;
};

TEST_F(FailedUpdateScenario, TheOldEndpointStaysProtected) {
  Site& site = world_->site();
  auto up = world_->RunKorvelWhile({"up", "--netstack-dns", "127.0.0.1"}, [&] {
    auto key = world_->AnswerRegistration();
    EXPECT_TRUE(key) << key.error().What();
  });
  ASSERT_TRUE(up.status) << up.out << up.err;
  auto connected = world_->WaitForSiteConnected(site, 60s);
  ASSERT_TRUE(connected) << connected.error().What();
  const std::string endpoint_address = site.endpoint().substr(0, site.endpoint().rfind(':'));

  ASSERT_TRUE(world_->control().Send(
      {{"type", "client/wg/peer/update"}, {"data", {{"siteId", site.site_id()}, {"endpoint", "nowhere.corp.test:51830"}}}}));
  EXPECT_TRUE(World::WaitUntil(
      [] {
        auto log = hostile::EngineLog();
        return log && std::any_of(log->begin(), log->end(), [](const std::string& line) {
                 return line.find("Failed to update peer") != std::string::npos;
               });
      },
      30s))
      << "the update did not fail";

  auto keys = testing::GenerateWireGuardKeys();
  ASSERT_TRUE(keys);
  const std::string holding = endpoint_address.substr(0, endpoint_address.rfind('.')) + ".0/25";
  ASSERT_TRUE(world_->control().Send({{"type", "client/wg/peer/add"},
                                      {"data",
                                       {{"siteId", 8},
                                        {"name", "site-8"},
                                        {"endpoint", "198.18.9.2:51830"},
                                        {"publicKey", keys->public_key},
                                        {"serverIP", "198.18.100.30"},
                                        {"remoteSubnets", {holding, "198.19.80.0/24"}}}}}));
  // The site's other subnet shows that its add was handled.
  EXPECT_TRUE(World::WaitUntil(
      [&] {
        auto routes = world_->Ip({"route", "show", "dev", "korvel"});
        return routes && std::any_of(routes->begin(), routes->end(),
                                     [](const json& route) { return route.value("dst", "") == "198.19.80.0/24"; });
      },
      30s))
      << "site 8 was not added";
  auto routes = world_->Ip({"route", "show", "dev", "korvel"});
  ASSERT_TRUE(routes);
  for (const json& route : *routes) EXPECT_NE(route.value("dst", ""), holding) << routes->dump();
  auto route = world_->Ip({"route", "get", endpoint_address});
  ASSERT_TRUE(route && !route->empty());
  EXPECT_EQ((*route)[0].value("dev", ""), "vs1") << route->dump();
  auto ping = proc::Run(task::Context::Background(),
                        proc::Command{"ping", {"-c", "3", "-i", "0.3", "-W", "3", site.lan_address()}}, {});
  EXPECT_TRUE(ping.status) << ping.out << ping.err;

  auto down = world_->Korvel({"down"});
  EXPECT_TRUE(down.status) << down.out << down.err;
  EXPECT_TRUE(world_->WaitForEngineGone());
}

}  // namespace
}  // namespace korvel::e2e
