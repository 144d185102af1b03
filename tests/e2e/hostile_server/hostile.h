// What a hostile control server sends the engine, and what the engine's
// process and the kernel show of it: shared by the hostile-server scenario
// and the soak (bench/engine_soak.sh).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/json.h"
#include "tests/e2e/harness/world.h"

namespace korvel::e2e::hostile {

// Made-up sites and hole-punch exit nodes live on addresses nobody holds in
// the scenario (198.19.192.0/18): site n at 198.19.(200 + n/250).(n%250+1),
// hole-punch exit node n at 198.19.(230 + n/250).(n%250+1); n < 5000 and 2000.
std::string MadeUpSiteHost(int n);
std::string MadeUpExitNodeHost(int n);
// A public key of its own for each n.
std::string MadeUpKey(int n);

// The site ids of made-up sites, away from the world's (101..109).
inline constexpr int64_t kFirstHolePunchSiteId = 20000;
inline constexpr int64_t kFirstMadeUpSiteId = 30000;

// `count` "client/wg/peer/holepunch/site/add" as send items, each with a
// fresh site id, chain id and exit node.
nlohmann::json HolePunchSiteAdds(int count);
// Made-up site n as "client/wg/connect", "client/sync" and
// "client/wg/peer/add" carry a site.
nlohmann::json MadeUpSite(int n);
// "client/sync" naming `sites` and then `made_up` made-up sites.
nlohmann::json Sync(const std::vector<nlohmann::json>& sites, int made_up);
// "client/wg/peer/add" of made-up sites 0..count-1 as send items, each
// answering the chain the sync started for it.
nlohmann::json MadeUpPeerAdds(int count);

// One round of malformed control messages as send items: not JSON, wrong
// types for known types, unknown types, out-of-range numbers, strings of
// 1 to 15 MiB, nesting 50 000 deep, 1 MiB chain ids. None of them ends a run
// ("client/terminate" and terminal errors are left out).
nlohmann::json MalformedRound();
// How many kinds MalformedRound holds.
size_t MalformedKinds();
// Sends the items one command each (a round is larger than one command line
// of the fake server may be).
Status SendEach(testing::ControlServer& server, const nlohmann::json& items);

// What /proc shows of a process.
struct Figures {
  long rss_kb = 0;
  long threads = 0;
  long fds = 0;
  double cpu_seconds = 0;  // user and system time of all its threads so far
};
std::optional<Figures> ReadFigures(pid_t pid);
// The highest thread count of a process while this lives, sampled every 20 ms.
class ThreadPeak {
 public:
  explicit ThreadPeak(pid_t pid);
  long peak() const { return peak_.load(); }

 private:
  std::atomic<long> peak_{0};
  std::jthread sampler_;  // last: it ends before peak_ goes
};
// Waits until `done` holds while the engine keeps working: fails only once
// neither `progress` (a measure of what the engine has visibly done) changed
// nor the engine spent half a core on its work for `stall`. So a slow machine
// only takes longer, and a stuck engine still fails.
bool WaitWhileWorking(pid_t engine, const std::function<bool()>& done, const std::function<long()>& progress,
                      std::chrono::seconds stall);
// The engine `korvel up` started ("korvel up client ..."), 0 when none runs.
pid_t EnginePid(const World& world);
// The engine's public key from its first "client/wg/register", once the
// control server has it (within 30 s).
Result<std::string> RegisteredKey(World& world);

// The engine's local API on /var/run/korvel.sock: GET or POST a path; the
// answer's body.
Result<std::string> EngineApi(const std::string& method, const std::string& path, const std::string& body = "");
// The messages of the engine's log ring, oldest first.
Result<std::vector<std::string>> EngineLog();

// The routes that reached the kernel (every table) and send one of the
// engine's own destinations into the interface: "dst dev table holds address".
// A route is judged by the whole range it covers.
std::vector<std::string> CapturingRoutes(const World& world, const std::string& interface,
                                         const std::vector<std::string>& destinations);
// The destinations for which the kernel picks the interface (`ip route get`).
std::vector<std::string> RoutedInto(const World& world, const std::string& interface,
                                    const std::vector<std::string>& destinations);

// Ping through the tunnel: whether any of three echo requests was answered.
bool Ping(const std::string& address);

}  // namespace korvel::e2e::hostile
