// A site's relay through the built program at the product's intervals:
// `korvel up` against the organisation's server, whose site also runs a relay
// (the obfuscation shim on port 21820 in front of the same wireguard-go).
// Cutting the site's direct port both ways with drop rules inside the site's
// namespace moves the site to the relay, and removing the rules moves it back,
// each within the path checks' bound and each shown by `korvel status`.
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/json/json.h"
#include "tests/e2e/harness/scenario_test.h"
#include "tests/fixtures/obfs_shim/obfs_shim.h"

namespace korvel::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The path checks at their defaults: a pass may start a whole maximum
// interval (30 s) after the cut, and three failing passes of 2 s each,
// 2 s and 3 s apart, ask for the relay. One pass finds the direct path back.
constexpr milliseconds kPassMax = 30s;
constexpr milliseconds kTestTimeout = 2s;
constexpr milliseconds kSlack = 10s;
constexpr milliseconds kDirectToRelayBound = kPassMax + 3 * kTestTimeout + 2s + 3s + kSlack;
constexpr milliseconds kRelayToDirectBound = kPassMax + kTestTimeout + kSlack;

class RelayScenario : public ScenarioTest {
 protected:
  void SetUp() override {
    ScenarioTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The site's commands run with an empty environment: nft by its path.
    auto nft = proc::LookPath("nft", proc::kTrustedSearchPath);
    if (!nft) GTEST_SKIP() << "needs nft";
    nft_ = *nft;
    ASSERT_TRUE(world_->Login());
    Site& site = world_->site();
    std::string key = ReadFile("/etc/korvel/obfuscation.key");
    while (!key.empty() && key.back() == '\n') key.pop_back();
    auto relay = testing::ObfsShim::Start({.listen = RelayAddress() + ":21820",
                                           .forward = "127.0.0.1:51820",
                                           .peer_bind = "127.0.0.1:51841",
                                           .key_hex = key,
                                           .run_under = site.Enter()});
    ASSERT_TRUE(relay) << relay.error().What();
    relay_ = std::move(*relay);
    const json match = {{"siteId", site.site_id()}};
    ASSERT_TRUE(world_->control().On(
        "client/wg/relay",
        {{{"message", {{"type", "client/wg/peer/relay"}, {"data", {{"relayEndpoint", RelayAddress()}, {"relayPort", 21820}}}}},
          {"copy", {"siteId", "chainId"}}}},
        -1, match));
    ASSERT_TRUE(world_->control().On(
        "client/wg/unrelay",
        {{{"message", {{"type", "client/wg/peer/unrelay"}, {"data", {{"endpoint", site.endpoint()}}}}},
          {"copy", {"siteId", "chainId"}}}},
        -1, match));
  }

  // The site's own address: its shim's host.
  std::string RelayAddress() {
    const std::string endpoint = world_->site().endpoint();
    return endpoint.substr(0, endpoint.rfind(':'));
  }

  // Waits for the site's record in `korvel status --json` to satisfy pred and
  // prints the time since `since`.
  milliseconds WaitForPeer(const char* what, Clock::time_point since, milliseconds bound,
                           const std::function<bool(const json&)>& pred) {
    const std::string id = std::to_string(world_->site().site_id());
    auto status = world_->WaitForStatus(
        [&](const json& s) { return s.contains("peers") && s["peers"].contains(id) && pred(s["peers"][id]); },
        bound + 20s);
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - since);
    std::printf("switch %-36s %6lld ms (bound %lld ms)\n", what, static_cast<long long>(took.count()),
                static_cast<long long>(bound.count()));
    std::fflush(stdout);
    EXPECT_TRUE(status) << status.error().What();
    EXPECT_LE(took, bound) << what;
    return took;
  }

  std::string StatusText() {
    auto text = world_->Korvel({"status"});
    EXPECT_TRUE(text.status) << text.out << text.err;
    return text.out;
  }

  std::string nft_;
  std::unique_ptr<testing::ObfsShim> relay_;
};

TEST_F(RelayScenario, DirectPortCutMovesTheSiteToItsRelayAndBack) {
  Site& site = world_->site();
  auto up = world_->RunKorvelWhile({"up"}, [&] {
    auto key = world_->AnswerRegistration();
    EXPECT_TRUE(key) << key.error().What();
  });
  ASSERT_TRUE(up.status) << up.out << up.err;
  WaitForPeer("connected directly", Clock::now(), 30s, [](const json& peer) {
    return peer.value("connected", false) && !peer.value("isRelay", true);
  });
  EXPECT_THAT(StatusText(), HasSubstr("Direct"));

  // Both ways: were the site still able to send from its direct port, its
  // handshake retries would reach us there and WireGuard would roam the peer
  // back onto the dead path, away from the relay.
  Clock::time_point cut = Clock::now();
  auto dropped = site.Must({nft_, "add table inet cut; "
                                  "add chain inet cut input { type filter hook input priority 0; }; "
                                  "add rule inet cut input udp dport 51830 drop; "
                                  "add chain inet cut output { type filter hook output priority 0; }; "
                                  "add rule inet cut output udp sport 51830 drop"});
  ASSERT_TRUE(dropped) << dropped.error().What();
  WaitForPeer("direct port cut: relay", cut, kDirectToRelayBound,
              [](const json& peer) { return peer.value("isRelay", false); });
  const std::string relayed = StatusText();
  EXPECT_THAT(relayed, HasSubstr(site.name()));
  EXPECT_THAT(relayed, HasSubstr("Relay")) << relayed;
  // Traffic goes on over the relay.
  auto ping = proc::Run(task::Context::Background(),
                        proc::Command{"ping", {"-c", "3", "-i", "0.3", "-W", "3", site.lan_address()}}, {});
  EXPECT_TRUE(ping.status) << ping.out << ping.err;

  Clock::time_point back = Clock::now();
  auto restored = site.Must({nft_, "delete", "table", "inet", "cut"});
  ASSERT_TRUE(restored) << restored.error().What();
  WaitForPeer("direct port back: direct", back, kRelayToDirectBound,
              [](const json& peer) { return !peer.value("isRelay", true); });
  EXPECT_THAT(StatusText(), HasSubstr("Direct"));

  auto down = world_->Korvel({"down"});
  EXPECT_TRUE(down.status) << down.out << down.err;
  EXPECT_TRUE(world_->WaitForEngineGone());
}

}  // namespace
}  // namespace korvel::e2e
