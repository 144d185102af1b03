// The built engine connecting an organisation whose sites' endpoints are
// names, in the scenario's namespaces: one real site listed first, then
// thousands of sites whose public endpoints never answer (addresses, or
// names "public-N.corp.test") and whose LAN endpoint "site-N.corp.test:51999"
// does (a responder on 127.0.0.2), each name resolved through a name server
// that answers every question 50 ms late. Every site's rapid test still
// finds its LAN endpoint within its bound: the engine reports the LAN path to
// the server, asks for no relay, and resolves each name no more often than
// its uses need; its threads stay bounded. With dead names, the sites listed
// first name a LAN endpoint that the name server never answers before their
// own: no such name holds up any other, theirs or another site's.
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/e2e/harness/scenario_test.h"
#include "tests/e2e/hostile_server/hostile.h"
#include "tests/e2e/named_org/delayed_name_server.h"
#include "tests/e2e/named_org/magic_responder.h"

namespace korvel::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kSilentSites = 2000;
// How late the name server answers each question.
constexpr auto kAnswerDelay = std::chrono::milliseconds(50);
// Where every site's LAN endpoint answers.
constexpr const char* kLanAddress = "127.0.0.2";
constexpr uint16_t kLanPort = 51999;
// What the connect may take: the first decision of each site is due 10 s
// after its peer was added, and adding 2 000 peers takes a few seconds.
constexpr auto kDecided = 15s;
// A new site's first path decision comes within this of its add.
constexpr auto kFirstDecision = 10s;
// What reporting a LAN path may take after its decision: the switch waits
// for the peer manager's lock between the connect's adds.
constexpr auto kReported = 10s;
// What `up` may take: the registration, then the connect, which adds every
// site's peer, routes and tests before `up` returns; about 12 ms a site here
// under ASan, a slow machine two or three times that.
constexpr auto kUpBeforeConnect = 30s;
constexpr auto kUpPerSite = 60ms;
// A healthy engine runs about 75 threads; no part of the connect may cost a
// thread per site.
constexpr long kThreadBound = 400;

struct NamedOrgCase {
  const char* name;
  // Whether the sites' public endpoints are names too, which the peer add
  // looks up, and then the path tests again.
  bool named_public;
  // How many of the first sites list a dead name before their LAN endpoint.
  int dead_names = 0;
};

void PrintTo(const NamedOrgCase& c, std::ostream* out) { *out << c.name; }

class NamedOrgScenario : public ScenarioTest, public ::testing::WithParamInterface<NamedOrgCase> {
 protected:
  void SetUp() override {
    options_.sites = 1;
    ScenarioTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The made-up sites sit behind a link where nobody answers, as
    // unreachable peers do.
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"ip", "link", "add", "silent", "type", "veth", "peer", "name", "silent-far"},
          std::vector<std::string>{"ip", "link", "set", "silent-far", "up"},
          std::vector<std::string>{"ip", "link", "set", "silent", "up"},
          std::vector<std::string>{"ip", "addr", "add", "198.19.192.1/18", "dev", "silent"}}) {
      auto done = proc::Run(task::Context::Background(), proc::Command{words[0], {words.begin() + 1, words.end()}}, {});
      ASSERT_TRUE(done.status) << done.err;
    }
    std::map<std::string, std::string> names;
    for (int n = 0; n < kSilentSites; ++n) {
      names.emplace(SiteName(n), kLanAddress);
      names.emplace(PublicName(n), hostile::MadeUpSiteHost(n));
    }
    std::set<std::string> dead;
    for (int n = 0; n < GetParam().dead_names; ++n) dead.insert(DeadName(n));
    names_ = std::make_unique<DelayedNameServer>(std::move(names), kAnswerDelay, std::move(dead));
    ASSERT_TRUE(names_->ok()) << "no name server on 127.0.0.1:53";
    lan_ = std::make_unique<MagicResponder>(kLanAddress, kLanPort);
    ASSERT_TRUE(lan_->ok()) << "no responder on the LAN endpoint";
    ASSERT_TRUE(world_->Login());
  }

  static std::string SiteName(int n) { return fmt::format("site-{}.corp.test", n); }
  static std::string PublicName(int n) { return fmt::format("public-{}.corp.test", n); }
  static std::string DeadName(int n) { return fmt::format("gone-{}.corp.test", n); }

  void TearDown() override {
    (void)proc::Run(task::Context::Background(), proc::Command{"ip", {"link", "del", "silent"}}, {});
    if (!HasFailure() || engine_ == 0) return;
    auto log = hostile::EngineLog();
    if (!log) return;
    const size_t shown = std::min<size_t>(log->size(), 60);
    std::cout << "the engine's last " << shown << " log lines:\n";
    for (size_t i = log->size() - shown; i < log->size(); ++i) std::cout << "  " << (*log)[i].substr(0, 300) << "\n";
  }

  // The site ids the server has been told of so far: on their LAN path
  // ("client/wg/local") and asked to relay ("client/wg/relay"), and when it
  // got each site's first of them (the server's clock is this steady clock):
  // fetching every message to look may take its time on a slow machine.
  struct Decisions {
    std::set<int64_t> local;
    std::set<int64_t> relayed;
    std::map<int64_t, Clock::time_point> first;
  };
  Decisions Told() {
    Decisions told;
    auto messages = world_->control().Messages();
    if (!messages) return told;
    for (const json& message : *messages) {
      const std::string type = message.value("type", "");
      std::set<int64_t>* sites = type == "client/wg/local"   ? &told.local
                                 : type == "client/wg/relay" ? &told.relayed
                                                             : nullptr;
      if (sites == nullptr || !message.contains("data")) continue;
      if (auto id = message["data"].find("siteId"); id != message["data"].end() && id->is_number_integer()) {
        sites->insert(id->get<int64_t>());
        const std::chrono::duration<double> received(message.value("time", 0.0));
        told.first.try_emplace(id->get<int64_t>(), std::chrono::duration_cast<Clock::duration>(received));
      }
    }
    return told;
  }

  size_t ConnectionCount() {
    auto connections = world_->control().Connections();
    return connections ? connections->size() : 0;
  }

  pid_t engine_ = 0;
  std::unique_ptr<DelayedNameServer> names_;
  std::unique_ptr<MagicResponder> lan_;
};

TEST_P(NamedOrgScenario, EveryNamedSiteIsDecidedWithinItsBoundThoughEachLookupTakes50ms) {
  const bool named_public = GetParam().named_public;
  const int dead_names = GetParam().dead_names;
  Site& site = world_->site(0);
  json connect = world_->ConnectMessage();
  json sites = json::array({site.Config()});
  for (int n = 0; n < kSilentSites; ++n) {
    json named = hostile::MadeUpSite(n);
    named["localEndpoints"] = {fmt::format("{}:{}", SiteName(n), kLanPort)};
    if (n < dead_names) {
      named["localEndpoints"].insert(named["localEndpoints"].begin(), fmt::format("{}:{}", DeadName(n), kLanPort));
    }
    if (named_public) named["endpoint"] = PublicName(n) + ":51820";
    sites.push_back(std::move(named));
  }
  connect["data"]["sites"] = sites;

  std::unique_ptr<hostile::ThreadPeak> peak;
  Clock::time_point connected_at;
  auto up = world_->RunKorvelWhile({"up", "--netstack-dns", "127.0.0.1"}, [&] {
    auto key = hostile::RegisteredKey(*world_);
    ASSERT_TRUE(key) << key.error().What();
    ASSERT_TRUE(site.AllowClient(*key));
    engine_ = hostile::EnginePid(*world_);
    ASSERT_NE(engine_, 0) << "no engine runs after the registration";
    peak = std::make_unique<hostile::ThreadPeak>(engine_);
    connected_at = Clock::now();
    ASSERT_TRUE(world_->control().Send(connect));
  }, KorvelRun{.timeout = kUpBeforeConnect + kSilentSites * kUpPerSite});
  ASSERT_FALSE(HasFatalFailure());
  const auto connect_took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - connected_at);
  std::cout << "up ended " << connect_took.count() << " ms after the connect" << std::endl;
  ASSERT_TRUE(up.status) << up.out << up.err;
  const size_t connections = ConnectionCount();

  std::set<int64_t> named;
  for (int n = 0; n < kSilentSites; ++n) named.insert(hostile::kFirstMadeUpSiteId + n);
  Decisions told;
  const bool all = World::WaitUntil([&] {
    told = Told();
    std::set<int64_t> decided = told.local;
    decided.insert(told.relayed.begin(), told.relayed.end());
    return std::includes(decided.begin(), decided.end(), named.begin(), named.end());
  }, 120s);
  Clock::time_point last_decided = connected_at;
  for (const auto& [id, at] : told.first) {
    if (named.contains(id)) last_decided = std::max(last_decided, at);
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(last_decided - connected_at);
  const auto seen = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - connected_at);
  const std::set<int64_t>& local = told.local;
  const std::set<int64_t>& relayed = told.relayed;
  const auto count = [&](const std::set<int64_t>& sites) {
    return std::count_if(sites.begin(), sites.end(), [&](int64_t id) { return named.contains(id); });
  };
  std::cout << count(local) + count(relayed) << " of " << kSilentSites << " named sites decided after " << took.count()
            << " ms (seen here after " << seen.count() << " ms; "
            << count(local) << " on their LAN path, " << count(relayed) << " relayed); thread peak " << peak->peak()
            << "; " << names_->questions() << " questions to the name server (" << names_->silent_questions()
            << " of them never answered), " << lan_->answered()
            << " LAN tests answered" << (lan_->realtime() ? "" : " (the LAN responder is not real-time)")
            << (names_->realtime() ? "" : " (the name server is not real-time)") << std::endl;
  EXPECT_TRUE(all) << "sites never decided";
  // Each site's rapid test found its LAN endpoint within its bound: one that
  // ran out of it would have asked for a relay.
  EXPECT_EQ(count(local), kSilentSites) << "sites whose LAN endpoint answers were not found on it";
  EXPECT_EQ(count(relayed), 0) << "sites whose LAN endpoint answers were relayed";
  // Within kDecided of the connect; where adding the sites alone takes
  // longer on this machine, within a first decision's own bound after it
  // and the time to report it.
  EXPECT_LE(took, std::max<std::chrono::milliseconds>(kDecided, connect_took + kFirstDecision + kReported))
      << "the last site's first decision came late";
  // An A and an AAAA question a name: the switch to the LAN path takes the
  // address the test reached, and each name's later attempts find it cached.
  // A public name is looked up by the peer add and by the path tests.
  const long lookups_per_site = named_public ? 3 : 1;
  EXPECT_LE(names_->questions() - names_->silent_questions(), 2L * lookups_per_site * kSilentSites + 16)
      << "names were resolved again";
  if (named_public) {
    // No add waits on the lookups of the adds before it, which one after
    // another take 2 000 x 50 ms: the public names are asked side by side,
    // the last one's first question within the decisions' bound of the
    // first one's, whatever the bring-up and the adds themselves take.
    std::optional<Clock::time_point> first_asked;
    std::optional<Clock::time_point> last_asked;
    for (int n = 0; n < kSilentSites; ++n) {
      std::optional<Clock::time_point> asked = names_->FirstAsked(PublicName(n));
      ASSERT_TRUE(asked) << PublicName(n) << " was never looked up";
      first_asked = std::min(first_asked.value_or(*asked), *asked);
      last_asked = std::max(last_asked.value_or(*asked), *asked);
    }
    const auto spread = std::chrono::duration_cast<std::chrono::milliseconds>(*last_asked - *first_asked);
    std::cout << "public names first asked from " << (*first_asked - connected_at) / 1ms << " to "
              << (*last_asked - connected_at) / 1ms << " ms after the connect" << std::endl;
    EXPECT_LE(spread, kDecided) << "the adds looked their public names up one after another";
  }
  EXPECT_FALSE(relayed.contains(site.site_id())) << "the site whose direct path answers was relayed";

  // The real site still carries traffic, on its direct path.
  auto reached = world_->WaitForSiteConnected(site);
  EXPECT_TRUE(reached) << reached.error().What();
  EXPECT_TRUE(hostile::Ping(site.lan_address())) << "the real site does not answer through the tunnel";
  EXPECT_FALSE(Told().relayed.contains(site.site_id())) << "the site whose direct path answers was relayed";

  EXPECT_LE(peak->peak(), kThreadBound) << "threads while the organisation connected";
  EXPECT_EQ(ConnectionCount(), connections) << "the connect cost the control channel its connection";
  auto last = world_->control().Connections();
  ASSERT_TRUE(last && !last->empty());
  EXPECT_TRUE(last->back()["closed"].is_null()) << "the control channel closed";
}

INSTANTIATE_TEST_SUITE_P(Endpoints, NamedOrgScenario,
                         ::testing::Values(NamedOrgCase{"LiteralPublicEndpoints", false},
                                           NamedOrgCase{"NamedPublicEndpoints", true},
                                           NamedOrgCase{"DeadNames", true, 32}),
                         [](const ::testing::TestParamInfo<NamedOrgCase>& info) { return info.param.name; });

}  // namespace
}  // namespace korvel::e2e
