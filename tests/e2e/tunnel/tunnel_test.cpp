// The tunnel through the built program, as a new user meets it: `korvel up`
// against the organisation's server brings up the interface with the site of
// "client/wg/connect", traffic reaches the site's subnet through wireguard-go
// behind the obfuscation shim, the site's alias resolves through the engine's
// DNS proxy, the reports show it, and `korvel down` leaves the host as it was.
#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/json/json.h"
#include "tests/e2e/harness/scenario_test.h"

namespace korvel::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The server the system resolver now asks: the engine's DNS proxy.
std::string NameServer(const std::string& resolv_conf) {
  const std::string key = "nameserver ";
  const size_t at = resolv_conf.find(key);
  if (at == std::string::npos) return "";
  const size_t start = at + key.size();
  return resolv_conf.substr(start, resolv_conf.find('\n', start) - start);
}

class TunnelScenario : public ScenarioTest {
 protected:
  void SetUp() override {
    ScenarioTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(world_->Login());
  }
};

TEST_F(TunnelScenario, UpCarriesTrafficToTheSiteAndDownLeavesNoTrace) {
  const HostState before = world_->Host();
  Site& site = world_->site();

  // The start-up screen on a real terminal until the engine is connected.
  const std::string key = UpOnScreen();
  ASSERT_FALSE(HasFailure());

  // The interface, its address and the routes of the connect message.
  auto addresses = world_->Ip({"addr", "show", "dev", "korvel"});
  ASSERT_TRUE(addresses) << addresses.error().What();
  ASSERT_EQ(addresses->size(), 1u);
  const json& link = (*addresses)[0];
  EXPECT_NE(link["flags"].dump().find("UP"), std::string::npos) << link.dump();
  ASSERT_FALSE(link["addr_info"].empty()) << link.dump();
  EXPECT_EQ(link["addr_info"][0].value("local", ""), kClientTunnelAddress);
  EXPECT_EQ(link["addr_info"][0].value("prefixlen", 0), 24);
  const HostState up = world_->Host();
  for (const std::string& route : {site.subnet(), site.server_ip(), std::string(kUtilitySubnet),
                                   std::string("100.90.128.0/24")}) {
    EXPECT_TRUE(Contains(up.routes, route + " korvel main")) << route << " missing from " << ::testing::PrintToString(up.routes);
  }

  // Traffic reaches the subnet behind the site through wireguard-go, which
  // knows our key from the registration (`up` opens no UAPI socket of ours).
  auto ping = proc::Run(task::Context::Background(),
                        proc::Command{"ping", {"-c", "3", "-i", "0.2", "-W", "3", site.lan_address()}}, {});
  EXPECT_TRUE(ping.status) << ping.out << ping.err;
  EXPECT_GT(site.LatestHandshake(), 0);
  auto wg = site.Must({"wg", "show", site.interface(), "dump"});
  ASSERT_TRUE(wg) << wg.error().What();
  EXPECT_THAT(*wg, HasSubstr(key));

  // The system resolver now asks the engine's proxy, which knows the alias.
  const std::string proxy = NameServer(up.resolv_conf);
  ASSERT_FALSE(proxy.empty()) << up.resolv_conf;
  EXPECT_NE(up.resolv_conf, kLoopbackResolvConf);
  auto answer = proc::Run(task::Context::Background(), proc::Command{"drill", {"@" + proxy, site.alias(), "A"}}, {});
  ASSERT_TRUE(answer.status) << answer.out << answer.err;
  EXPECT_THAT(answer.out, HasSubstr(site.lan_address())) << answer.out;

  // The reports.
  const std::string id = std::to_string(site.site_id());
  auto status = world_->WaitForStatus([&](const json& s) {
    return s.value("registered", false) && s.contains("peers") && s["peers"].contains(id);
  });
  ASSERT_TRUE(status) << status.error().What();
  EXPECT_EQ((*status)["peers"][id].value("endpoint", ""), site.endpoint());
  EXPECT_EQ((*status)["networkSettings"]["dns_servers"], json::array({proxy}));
  auto text = world_->Korvel({"status"});
  EXPECT_TRUE(text.status) << text.out << text.err;
  EXPECT_THAT(text.out, HasSubstr(site.name()));
  // The TUN check with the tunnel address, and the proxy.
  auto diag = world_->Korvel({"diag"});
  EXPECT_THAT(diag.out, HasSubstr(std::string("分配地址: ") + kClientTunnelAddress)) << diag.out << diag.err;
  EXPECT_THAT(diag.out, HasSubstr("DNS 代理正常 (" + proxy + ")")) << diag.out << diag.err;

  // Down: nothing of the tunnel is left.
  auto down = world_->Korvel({"down"});
  EXPECT_TRUE(down.status) << down.out << down.err;
  ExpectHostRestored(*world_, before);
  // The server heard that the client leaves.
  EXPECT_TRUE(world_->control().Wait("messages", 1, 5s, "client/disconnecting"));
}

}  // namespace
}  // namespace korvel::e2e
