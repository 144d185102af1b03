// The built engine connecting a large organisation, in the scenario's
// namespaces: one real site (wireguard-go behind the obfuscation shim) listed
// first, then thousands of sites whose peers never answer. Every silent site
// gets its first path decision, a relay request to the server, within a few
// seconds of the connect; the real site's direct path answers and it is not
// relayed, and its ping and the tunnel's DNS answer throughout the connect;
// the engine's threads stay bounded and its control channel holds. Every
// other silent site is named ("public-N.corp.test", through a name server on
// 127.0.0.1) and lists as its subnets the 17 prefixes /16 to /32 of its own
// endpoint address: refused, each judged while the connect claims thousands
// of endpoints, which costs the connect no more than subnets elsewhere.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/netstack/address.h"
#include "tests/e2e/harness/scenario_test.h"
#include "tests/e2e/hostile_server/hostile.h"
#include "tests/e2e/named_org/delayed_name_server.h"

namespace korvel::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// How many; bench/large_org.sh asks for more through KORVEL_LARGE_ORG_SITES.
int SilentSites() {
  const char* asked = std::getenv("KORVEL_LARGE_ORG_SITES");
  return asked != nullptr && std::atoi(asked) > 0 ? std::atoi(asked) : 2000;
}
// How the silent sites are written; bench/large_org.sh and
// bench/large_org_subnets.sh ask through KORVEL_LARGE_ORG_SITES_FORM.
enum class SitesForm {
  kLiteral,     // every endpoint an address, no subnets
  kNamed,       // every other endpoint a name, no subnets
  kOwnSubnets,  // those named sites list the 17 prefixes of their endpoint address
};
SitesForm Form() {
  const char* asked = std::getenv("KORVEL_LARGE_ORG_SITES_FORM");
  const std::string form = asked != nullptr ? asked : "";
  return form == "literal" ? SitesForm::kLiteral : form == "named" ? SitesForm::kNamed : SitesForm::kOwnSubnets;
}
bool Named(int n) { return n % 2 == 1; }
std::string PublicName(int n) { return fmt::format("public-{}.corp.test", n); }
// The DNS proxy's address in kUtilitySubnet.
constexpr const char* kProxy = "198.18.200.1";
// The longest the real site's ping or the tunnel's DNS may go unanswered
// once they first answered: a probe waits 2 s for its answer.
constexpr auto kUnanswered = 10s;
// What the connect may take: the first decision of each site is due 10 s
// after its peer was added, and adding 2 000 peers takes a few seconds.
constexpr auto kDecided = 15s;
// A new site's first path decision comes within this of its add.
constexpr auto kFirstDecision = 10s;
// What `up` may take: the registration, then the connect, which adds every
// site's peer, routes and tests before `up` returns; about 12 ms a site here
// under ASan, a slow machine two or three times that.
constexpr auto kUpBeforeConnect = 30s;
constexpr auto kUpPerSite = 60ms;
// A healthy engine runs about 75 threads; no part of the connect may cost a
// thread per site.
constexpr long kThreadBound = 400;

class LargeOrgScenario : public ScenarioTest {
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
    if (Form() != SitesForm::kLiteral) {
      std::map<std::string, std::string> names;
      for (int n = 0; n < SilentSites(); ++n) {
        if (Named(n)) names.emplace(PublicName(n), hostile::MadeUpSiteHost(n));
      }
      names_ = std::make_unique<DelayedNameServer>(std::move(names), std::chrono::milliseconds(0));
      ASSERT_TRUE(names_->ok()) << "no name server on 127.0.0.1:53";
    }
    ASSERT_TRUE(world_->Login());
  }

  void TearDown() override {
    (void)proc::Run(task::Context::Background(), proc::Command{"ip", {"link", "del", "silent"}}, {});
    if (!HasFailure() || engine_ == 0) return;
    auto log = hostile::EngineLog();
    if (!log) return;
    const size_t shown = std::min<size_t>(log->size(), 60);
    std::cout << "the engine's last " << shown << " log lines:\n";
    for (size_t i = log->size() - shown; i < log->size(); ++i) std::cout << "  " << (*log)[i].substr(0, 300) << "\n";
  }

  // The site ids the server has been asked to relay so far, with when it
  // got each site's first request (the server's clock is this steady clock):
  // fetching every message to look may take its time on a slow machine.
  std::map<int64_t, Clock::time_point> RelayRequested() {
    std::map<int64_t, Clock::time_point> sites;
    auto messages = world_->control().Messages();
    if (!messages) return sites;
    for (const json& message : *messages) {
      if (message.value("type", "") != "client/wg/relay" || !message.contains("data")) continue;
      if (auto id = message["data"].find("siteId"); id != message["data"].end() && id->is_number_integer()) {
        const std::chrono::duration<double> received(message.value("time", 0.0));
        sites.try_emplace(id->get<int64_t>(), std::chrono::duration_cast<Clock::duration>(received));
      }
    }
    return sites;
  }

  size_t ConnectionCount() {
    auto connections = world_->control().Connections();
    return connections ? connections->size() : 0;
  }

  // Made-up site n as the form writes it.
  static json SilentSite(int n) {
    json site = hostile::MadeUpSite(n);
    if (Form() == SitesForm::kLiteral || !Named(n)) return site;
    site["endpoint"] = PublicName(n) + ":51820";
    if (Form() == SitesForm::kOwnSubnets) {
      const auto address = netstack::Address::Parse(hostile::MadeUpSiteHost(n));
      json subnets = json::array();
      for (int bits = 16; bits <= 32; ++bits) subnets.push_back(netstack::Prefix(*address, bits).Masked().ToString());
      site["remoteSubnets"] = subnets;
    }
    return site;
  }

  pid_t engine_ = 0;
  std::unique_ptr<DelayedNameServer> names_;
};

// Asks, one after the other until it ends, whether `answers` holds: the
// longest it went unanswered once it first answered, and how often it did.
class Probe {
 public:
  explicit Probe(std::function<bool()> answers)
      : thread_([this, answers = std::move(answers)](std::stop_token stop) {
          while (!stop.stop_requested()) {
            const bool answered = answers();
            const auto now = Clock::now();
            std::unique_lock lock(mu_);
            ++asked_;
            if (answered) {
              ++answered_;
              if (last_ != Clock::time_point{}) longest_ = std::max(longest_, now - last_);
              last_ = now;
            }
            lock.unlock();
            std::this_thread::sleep_for(100ms);
          }
        }) {}
  // Stops it; the longest gap counts until then.
  void Stop() {
    thread_.request_stop();
    thread_.join();
    std::lock_guard lock(mu_);
    if (last_ != Clock::time_point{}) longest_ = std::max(longest_, Clock::now() - last_);
  }
  std::string Figures() const {
    std::lock_guard lock(mu_);
    return fmt::format("{} of {} answered, at most {} ms unanswered", answered_, asked_,
                       std::chrono::duration_cast<std::chrono::milliseconds>(longest_).count());
  }
  bool Answered() const {
    std::lock_guard lock(mu_);
    return answered_ > 0;
  }
  Clock::duration Longest() const {
    std::lock_guard lock(mu_);
    return longest_;
  }

 private:
  mutable std::mutex mu_;
  long asked_ = 0;
  long answered_ = 0;
  Clock::time_point last_;
  Clock::duration longest_{};
  std::jthread thread_;  // last: it ends before the fields go
};

TEST_F(LargeOrgScenario, EverySilentSiteIsDecidedSoonAfterTheConnectOnBoundedThreads) {
  const int silent_sites = SilentSites();
  Site& site = world_->site(0);
  json connect = world_->ConnectMessage();
  json sites = json::array({site.Config()});
  for (int n = 0; n < silent_sites; ++n) sites.push_back(SilentSite(n));
  connect["data"]["sites"] = sites;

  std::unique_ptr<hostile::ThreadPeak> peak;
  const auto run = [](std::vector<std::string> words) {
    return proc::Run(task::Context::Background(), proc::Command{words[0], {words.begin() + 1, words.end()}},
                     {.timeout = 2s});
  };
  const std::string lan_address = site.lan_address();
  const std::string alias = site.alias();
  std::unique_ptr<Probe> ping;
  std::unique_ptr<Probe> dns;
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
    ping = std::make_unique<Probe>([&] { return static_cast<bool>(run({"ping", "-q", "-c", "1", "-W", "2", lan_address}).status); });
    dns = std::make_unique<Probe>([&] {
      auto answer = run({"drill", "-Q", std::string("@") + kProxy, alias, "A"});
      return answer.status && answer.out.find(lan_address) != std::string::npos;
    });
  }, KorvelRun{.timeout = kUpBeforeConnect + silent_sites * kUpPerSite});
  ASSERT_FALSE(HasFatalFailure());
  const auto connect_took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - connected_at);
  std::cout << "up ended " << connect_took.count() << " ms after the connect" << std::endl;
  ASSERT_TRUE(up.status) << up.out << up.err;
  const size_t connections = ConnectionCount();

  std::set<int64_t> silent;
  for (int n = 0; n < silent_sites; ++n) silent.insert(hostile::kFirstMadeUpSiteId + n);
  std::map<int64_t, Clock::time_point> asked;
  const bool all = World::WaitUntil([&] {
    asked = RelayRequested();
    return std::ranges::all_of(silent, [&](int64_t id) { return asked.contains(id); });
  }, 120s);
  size_t silent_asked = 0;
  Clock::time_point last_asked = connected_at;
  for (const auto& [id, at] : asked) {
    if (!silent.contains(id)) continue;
    ++silent_asked;
    last_asked = std::max(last_asked, at);
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(last_asked - connected_at);
  const auto seen = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - connected_at);
  // A short connect may end before the tunnel first answered.
  (void)World::WaitUntil([&] { return ping->Answered() && dns->Answered(); }, kUnanswered);
  ping->Stop();
  dns->Stop();
  std::cout << "ping of the real site: " << ping->Figures() << "; the tunnel's DNS: " << dns->Figures() << std::endl;
  EXPECT_TRUE(ping->Answered() && dns->Answered()) << "the tunnel never carried the real site's ping or its DNS";
  EXPECT_LE(ping->Longest(), kUnanswered) << "the real site's ping went unanswered during the connect";
  EXPECT_LE(dns->Longest(), kUnanswered) << "the tunnel's DNS went unanswered during the connect";
  std::cout << silent_asked << " of " << silent_sites << " silent sites asked for a relay after " << took.count()
            << " ms (seen here after " << seen.count() << " ms); thread peak " << peak->peak() << std::endl;
  std::vector<int64_t> undecided;
  std::ranges::copy_if(silent, std::back_inserter(undecided), [&](int64_t id) { return !asked.contains(id); });
  if (undecided.size() > 10) undecided.resize(10);
  EXPECT_TRUE(all) << "sites never asked for a relay, among them " << ::testing::PrintToString(undecided);
  // Within kDecided of the connect; where adding the sites alone takes
  // longer on this machine (2 000 peers, routes and records under the
  // sanitizers), within a first decision's own bound after it.
  EXPECT_LE(took, std::max<std::chrono::milliseconds>(kDecided, connect_took + kFirstDecision))
      << "the last site's first decision came late";
  EXPECT_FALSE(asked.contains(site.site_id())) << "the site whose direct path answers was relayed";

  // The real site still carries traffic, on its direct path.
  auto reached = world_->WaitForSiteConnected(site);
  EXPECT_TRUE(reached) << reached.error().What();
  EXPECT_TRUE(hostile::Ping(site.lan_address())) << "the real site does not answer through the tunnel";
  EXPECT_FALSE(RelayRequested().contains(site.site_id())) << "the site whose direct path answers was relayed";

  EXPECT_LE(peak->peak(), kThreadBound) << "threads while the organisation connected";
  EXPECT_EQ(ConnectionCount(), connections) << "the connect cost the control channel its connection";
  auto last = world_->control().Connections();
  ASSERT_TRUE(last && !last->empty());
  EXPECT_TRUE(last->back()["closed"].is_null()) << "the control channel closed";
}

}  // namespace
}  // namespace korvel::e2e
