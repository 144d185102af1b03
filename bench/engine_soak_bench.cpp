// The driver of bench/engine_soak.sh: the built korvel's engine against the
// fake control server with one wireguard-go site behind the obfuscation shim,
// in the end-to-end scenarios' namespaces (tests/e2e/harness), for ROUNDS
// rounds of what a broken or hostile server does: a websocket closed with an
// error code, one cut without a close, "peer/remove" then "peer/add" of the
// site, a full sync that brings 50 made-up sites and one that takes them out
// again, and a round of malformed messages (tests/e2e/hostile_server).
// Each round ends with a ping through the tunnel and the engine's figures.
//
//   korvel_bench_engine_soak [ROUNDS, default 30]
//
// Prints "round N: rss R MB threads T fds F ping ok|FAILED (S s)" per round,
// then "trend: ..." with the resident memory's slope over the second half of
// the rounds and, last, "ratio: N.NN": the resident memory after the last
// round over that after the first. Exits 1 when the engine died or a ping
// failed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/e2e/harness/namespaces.h"
#include "tests/e2e/harness/sandbox.h"
#include "tests/e2e/harness/world.h"
#include "tests/e2e/hostile_server/hostile.h"

namespace {

using namespace std::chrono_literals;
using korvel::e2e::World;
using nlohmann::json;
namespace hostile = korvel::e2e::hostile;

constexpr int kMadeUpSites = 50;

int Fail(const std::string& what) {
  std::fprintf(stderr, "engine_soak: %s\n", what.c_str());
  return 1;
}

bool ChannelConnected(World& world) {
  auto connections = world.control().Connections();
  if (!connections || connections->empty() || !connections->back()["closed"].is_null()) return false;
  auto status = world.EngineStatus();
  return status && status->value("connected", false);
}

// The least-squares slope of ys over 0, 1, 2, ...
double Slope(const std::vector<double>& ys) {
  const double n = static_cast<double>(ys.size());
  if (ys.size() < 2) return 0;
  double sx = 0, sy = 0, sxy = 0, sxx = 0;
  for (size_t i = 0; i < ys.size(); ++i) {
    const double x = static_cast<double>(i);
    sx += x;
    sy += ys[i];
    sxy += x * ys[i];
    sxx += x * x;
  }
  return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

int Soak(int rounds) {
  if (std::string why = korvel::e2e::SkipReason(); !why.empty()) return Fail("cannot run here: " + why);
  auto created = World::Create({.sites = 1});
  if (!created) return Fail(created.error().What());
  World& world = **created;
  korvel::e2e::Site& site = world.site();
  // The scenario's plain environment, with the sanitizer's options of a
  // sanitizer build passed on to the engine.
  korvel::e2e::KorvelRun run;
  if (const char* options = std::getenv("ASAN_OPTIONS")) run.env["ASAN_OPTIONS"] = options;
  if (auto login = world.Login("pat-e2e", run); !login) return Fail(login.error().What());
  auto up = world.RunKorvelWhile(
      {"up"}, [&] {
        if (auto answered = world.AnswerRegistration(); !answered) Fail(answered.error().What());
      },
      run);
  if (!up.status) return Fail("korvel up: " + up.out + up.err);
  // Every later registration (after each reconnect) gets the same answer.
  if (auto on = world.control().On("client/wg/register", json::array({{{"message", world.ConnectMessage()}}})); !on) {
    return Fail(on.error().What());
  }
  if (auto connected = world.WaitForSiteConnected(site); !connected) return Fail(connected.error().What());
  const pid_t engine = hostile::EnginePid(world);
  if (engine == 0) return Fail("no engine runs after up");
  const json malformed = hostile::MalformedRound();
  std::printf("engine %d, %d rounds, %zu malformed kinds a round\n", engine, rounds, malformed.size());

  std::vector<hostile::Figures> figures;
  bool failed = false;
  for (int round = 1; round <= rounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    auto& control = world.control();
    auto connections = [&] {
      auto list = control.Connections();
      return list ? static_cast<int>(list->size()) : 0;
    };
    // The channel closed with an error code, then cut without a close.
    for (bool abort : {false, true}) {
      const int before = connections();
      (void)(abort ? control.Abort() : control.Drop(1011, "restarting"));
      (void)control.Wait("connections", before + 1, 30s);
      World::WaitUntil([&] { return ChannelConnected(world); }, 30s);
    }
    // The site removed and added again.
    (void)control.Send({{"type", "client/wg/peer/remove"}, {"data", {{"siteId", site.site_id()}}}});
    (void)control.Send({{"type", "client/wg/peer/add"}, {"data", site.Config()}});
    // A full sync with made-up sites and their peers, then one without them.
    (void)control.Send(hostile::Sync({site.Config()}, kMadeUpSites));
    (void)control.SendAll(hostile::MadeUpPeerAdds(kMadeUpSites));
    (void)control.Send(hostile::Sync({site.Config()}, 0));
    // The malformed messages; a message over the channel's size limit may
    // cost the connection, which comes back.
    if (auto sent = hostile::SendEach(control, malformed); !sent) {
      std::printf("round %d: sending the malformed round: %s\n", round, sent.error().What().c_str());
    }
    World::WaitUntil([&] { return ChannelConnected(world); }, 30s);
    (void)world.WaitForSiteConnected(site, 30s);
    const bool ping = hostile::Ping(site.lan_address());
    // What the round started settles (the made-up sites' tests, the senders).
    std::this_thread::sleep_for(2s);
    auto now = hostile::ReadFigures(engine);
    if (!now) return Fail(fmt::format("the engine died in round {}", round));
    figures.push_back(*now);
    failed = failed || !ping;
    std::printf("round %d: rss %.1f MB threads %ld fds %ld ping %s (%.1f s)\n", round, now->rss_kb / 1024.0,
                now->threads, now->fds, ping ? "ok" : "FAILED",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    std::fflush(stdout);
  }

  std::vector<double> rss;
  for (const auto& f : figures) rss.push_back(f.rss_kb / 1024.0);
  const size_t half = figures.size() / 2;
  const std::vector<double> second_half(rss.begin() + static_cast<std::ptrdiff_t>(half), rss.end());
  auto [threads_min, threads_max] = std::minmax_element(figures.begin(), figures.end(),
                                                        [](const auto& a, const auto& b) { return a.threads < b.threads; });
  auto [fds_min, fds_max] =
      std::minmax_element(figures.begin(), figures.end(), [](const auto& a, const auto& b) { return a.fds < b.fds; });
  std::printf("trend: rss %.1f -> %.1f MB (max %.1f), slope %+.2f MB/round over rounds %zu-%zu; threads %ld-%ld; "
              "fds %ld-%ld\n",
              rss.front(), rss.back(), *std::max_element(rss.begin(), rss.end()), Slope(second_half), half + 1,
              figures.size(), threads_min->threads, threads_max->threads, fds_min->fds, fds_max->fds);
  std::printf("ratio: %.2f\n", rss.back() / rss.front());
  std::fflush(stdout);
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  return korvel::e2e::RunInNamespaces(argc, argv, [](int argc, char** argv) {
    const int rounds = argc > 1 ? std::stoi(argv[1]) : 30;
    return Soak(std::max(rounds, 1));
  });
}
