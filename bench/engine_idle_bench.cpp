// The driver of bench/engine_idle.sh: one engine run against the fake control
// server with many sites whose peers never answer (no handshakes, no data),
// then the process's CPU time over a quiet stretch and its resident memory.
// Runs inside the namespaces the script makes: a TUN device, a silent link for
// the sites' endpoints, no route out.
//
//   korvel_bench_engine_idle SITES SECONDS WORK_DIR [SETTLE_SECONDS, default 10]
//
// Prints "cpu: P % of one core" and "rss: N MB" (VmRSS at the end); fails
// unless every site's subnet was routed into the tunnel, so the figures are
// those of an engine that holds the sites.
#include <arpa/inet.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "engine/client/client.h"
#include "lib/json/json.h"
#include "lib/text/base64.h"
#include "lib/wireguard/keys.h"
#include "tests/fixtures/control_server/control_server.h"

namespace {

using namespace std::chrono_literals;
using korvel::engine::client::Client;
using nlohmann::json;

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// VmRSS of /proc/self/status, in kB.
long ResidentKilobytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Routes of the tunnel interface to 10.0.0.0/8 subnets (the sites'), from
// the kernel's IPv4 table.
int SiteRoutes(const std::string& interface_name) {
  std::ifstream routes("/proc/net/route");
  int count = 0;
  std::string line;
  std::getline(routes, line);  // the column names
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string name;
    uint32_t destination = 0;
    fields >> name >> std::hex >> destination;  // in network order, as the kernel holds it
    if (fields && name == interface_name && (ntohl(destination) >> 24) == 10) ++count;
  }
  return count;
}

// Site n: a peer at 198.18.(n/250).(n%250+2) on the silent link, a subnet of
// its own; nobody answers there.
json Sites(int count) {
  json sites = json::array();
  for (int n = 0; n < count; ++n) {
    const auto key = korvel::wireguard::PrivateKey::Generate().Public();
    const std::string host = fmt::format("{}.{}", n / 250, n % 250 + 2);
    sites.push_back({{"siteId", n + 1},
                     {"name", fmt::format("site-{}", n + 1)},
                     {"endpoint", fmt::format("198.18.{}:51820", host)},
                     {"publicKey", korvel::text::Base64Encode(key)},
                     {"serverIP", fmt::format("100.89.{}", host)},
                     {"remoteSubnets", {fmt::format("10.{}.{}.0/24", n / 250, n % 250)}}});
  }
  return sites;
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "engine_idle: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return Fail("usage: korvel_bench_engine_idle SITES SECONDS WORK_DIR [SETTLE_SECONDS]");
  const int sites = std::stoi(argv[1]);
  const auto quiet = std::chrono::seconds(std::stoi(argv[2]));
  const std::string dir = argv[3];
  const auto settle = std::chrono::seconds(argc == 5 ? std::stoi(argv[4]) : 10);

  auto server = korvel::testing::ControlServer::Start();
  if (!server) return Fail(server.error().What());
  json connect = {{"type", "client/wg/connect"},
                  {"data", {{"tunnelIP", "100.90.0.2/16"}, {"utilitySubnet", "100.96.0.0/24"}, {"sites", Sites(sites)}}}};
  if (auto st = (*server)->TokenReplies(json::array(), json{{"token", "control-1"}}); !st) return Fail(st.error().What());
  if (auto st = (*server)->On("client/wg/register", {{{"message", connect}}}, 1); !st) return Fail(st.error().What());

  korvel::engine::client::ClientConfig config;
  config.LogLevel = "info";
  config.SocketPath = dir + "/korvel.sock";
  config.ObfuscationKey = "00112233445566778899aabbccddeeff";
  config.Version = "1.5.2";
  config.Agent = "Korvel CLI";
  config.SkipPermissionCheck = true;
  korvel::engine::client::EngineOptions options;  // the product's intervals
  options.api.token_path = dir + "/korvel-api.token";
  auto context = korvel::task::Context::Background().WithCancel();
  auto engine = korvel::engine::client::Init(context, config, std::move(options));
  if (!engine) return Fail(engine.error().What());

  korvel::engine::client::TunnelConfig tunnel;
  tunnel.Endpoint = (*server)->base_url();
  tunnel.ID = "bench-1";
  tunnel.Secret = "bench-secret";
  tunnel.MTU = 1280;
  tunnel.DNS = "100.96.0.1";
  tunnel.InterfaceName = "korvel";
  // Hole punching walks the sites one every 2 s before it falls back to the
  // relay: that is the connection phase, not the idle engine.
  tunnel.Holepunch = false;
  std::jthread run([&] { (*engine)->StartTunnel(tunnel); });

  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!(*engine)->IsRegistered()) {
    if (std::chrono::steady_clock::now() > deadline) return Fail("the engine did not register within 60 s");
    std::this_thread::sleep_for(100ms);
  }
  // The registration's repeats and the first path checks settle first.
  std::this_thread::sleep_for(settle);

  const double cpu_before = CpuSeconds();
  const auto wall_before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(quiet);
  const double cpu = CpuSeconds() - cpu_before;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  const long rss = ResidentKilobytes();
  const int routed = SiteRoutes(tunnel.InterfaceName);

  std::printf("cpu: %.3f %% of one core\n", 100.0 * cpu / wall);
  std::printf("rss: %.1f MB\n", static_cast<double>(rss) / 1024.0);
  std::printf("routed: %d of %d sites' subnets\n", routed, sites);
  std::fflush(stdout);
  (void)(*engine)->StopTunnel();
  run.join();
  if (routed < sites) return Fail("the engine did not route every site's subnet");
  return 0;
}
