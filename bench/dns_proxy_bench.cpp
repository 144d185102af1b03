// Queries per second and p99 latency for local records: the DNS proxy on a TUN
// interface against dnsmasq answering the same names, in one network namespace,
// alternating rounds. Driven by bench/dns_proxy.sh, which runs it as root in a
// fresh namespace.
//
//   dns_proxy_bench [seconds per round] [clients] [rounds]
//
// Each client is a thread with a connected UDP socket that sends one A query,
// waits for its answer, and sends the next (names cycle through 100 records).
// The proxy sits behind the TUN interface "kdns0" under the middle device, with
// a reader standing in for WireGuard; dnsmasq listens on 127.0.0.2. The last
// line is "ratio: N.NN": the proxy's queries per second over dnsmasq's
// (medians over the rounds); a server that answers no query fails the run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/device/middle_device.h"
#include "engine/dns/dns_proxy.h"
#include "engine/dns/dns_test_support.h"
#include "engine/internal/logger/logger.h"
#include "engine/internal/network/netlink.h"
#include "lib/fsutil/unique_fd.h"
#include "lib/proc/proc.h"
#include "lib/wireguard/tun.h"

namespace {

using namespace korvel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using engine::dns::testing::Bytes;

constexpr int kRecords = 100;
constexpr const char* kInterface = "kdns0";
constexpr const char* kSubnet = "198.18.64.0/24";
constexpr const char* kProxy = "198.18.64.1";
constexpr const char* kDnsmasq = "127.0.0.2";
constexpr auto kReplyTimeout = 1s;

std::string Name(int i) { return "app" + std::to_string(i) + ".corp.example"; }
std::string Address(int i) { return "198.18.40." + std::to_string(i + 1); }

struct Server {
  const char* label;
  const char* address;
};

struct Round {
  double qps = 0;
  double p99_ms = 0;
  uint64_t lost = 0;
};

fsutil::UniqueFd Connect(const char* address) {
  fsutil::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  ::inet_pton(AF_INET, address, &to.sin_addr);
  if (fd && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) fd.Reset();
  return fd;
}

// Sends the query under id and waits for an answer with that id, QR set,
// NOERROR and at least one record. Other datagrams (late answers) are skipped.
bool Ask(int fd, Bytes& query, uint16_t id) {
  query[0] = static_cast<uint8_t>(id >> 8);
  query[1] = static_cast<uint8_t>(id);
  if (::send(fd, query.data(), query.size(), 0) < 0) return false;
  const auto deadline = Clock::now() + kReplyTimeout;
  uint8_t reply[512];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    if (n < 12) continue;
    bool same_id = reply[0] == query[0] && reply[1] == query[1];
    bool answered = (reply[2] & 0x80) != 0 && (reply[3] & 0x0f) == 0 && (reply[6] | reply[7]) != 0;
    if (same_id) return answered;
  }
}

Round Measure(const Server& server, std::chrono::duration<double> seconds, int clients) {
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
  std::vector<uint64_t> lost(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      auto fd = Connect(server.address);
      if (!fd) return;
      std::vector<Bytes> queries;
      for (int i = 0; i < kRecords; ++i) queries.push_back(engine::dns::testing::MakeQuery(Name(i), 1));
      uint16_t id = static_cast<uint16_t>(c << 12);
      for (size_t i = static_cast<size_t>(c); !stop.load(std::memory_order_relaxed); ++i) {
        auto start = Clock::now();
        if (Ask(fd.get(), queries[i % queries.size()], ++id)) {
          latencies[static_cast<size_t>(c)].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        } else {
          ++lost[static_cast<size_t>(c)];
        }
      }
    });
  }
  std::this_thread::sleep_for(seconds);
  stop = true;
  for (auto& t : threads) t.join();
  std::vector<double> all;
  Round round;
  for (int c = 0; c < clients; ++c) {
    all.insert(all.end(), latencies[static_cast<size_t>(c)].begin(), latencies[static_cast<size_t>(c)].end());
    round.lost += lost[static_cast<size_t>(c)];
  }
  std::sort(all.begin(), all.end());
  round.qps = static_cast<double>(all.size()) / seconds.count();
  if (!all.empty()) round.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return round;
}

Status SetUp(const std::string& name, const std::string& prefix) {
  namespace netlink = engine::internal::network::netlink;
  auto index = netlink::LinkIndexByName(name);
  if (!index) return Fail(index.error());
  if (!prefix.empty()) {
    if (auto added = netlink::AddAddress(*index, *netstack::Prefix::Parse(prefix)); !added) return added;
  }
  return netlink::SetLinkUp(*index);
}

Status RouteSubnet() {
  namespace netlink = engine::internal::network::netlink;
  auto index = netlink::LinkIndexByName(kInterface);
  if (!index) return Fail(index.error());
  return netlink::AddRoute({.destination = *netstack::Prefix::Parse(kSubnet), .link_index = *index});
}

// dnsmasq with the same names, stopped with the object.
class Dnsmasq {
 public:
  Status Start(const std::filesystem::path& scratch) {
    std::vector<std::string> args = {"--keep-in-foreground", "--no-resolv", "--no-hosts", "--no-poll",
                                     "--conf-file=/dev/null", "--bind-interfaces",
                                     std::string("--listen-address=") + kDnsmasq, "--port=53", "--user=root",
                                     "--pid-file=" + (scratch / "dnsmasq.pid").string()};
    for (int i = 0; i < kRecords; ++i) args.push_back("--host-record=" + Name(i) + "," + Address(i));
    auto child = proc::Spawn({.program = "dnsmasq", .args = args});
    if (!child) return Fail(Wrap(child.error(), "failed to start dnsmasq"));
    child_ = std::move(*child);
    return {};
  }
  ~Dnsmasq() {
    if (!child_.Started()) return;
    (void)child_.Signal(SIGTERM);
    (void)child_.Wait(-1ms);
  }

 private:
  proc::Child child_;
};

// Reads the middle device like WireGuard's TUN reader, so the rules run;
// whatever they pass on is dropped.
void ReadLikeWireGuard(engine::device::MiddleDevice& middle) {
  std::vector<Bytes> storage(middle.BatchSize(), Bytes(16 + 2048));
  std::vector<std::span<uint8_t>> spans(storage.begin(), storage.end());
  std::vector<size_t> sizes(storage.size());
  while (middle.Read(spans, sizes, 16)) {
  }
}

bool Ready(const Server& server) {
  auto fd = Connect(server.address);
  Bytes query = engine::dns::testing::MakeQuery(Name(0), 1);
  for (int i = 0; i < 50 && fd; ++i) {
    if (Ask(fd.get(), query, static_cast<uint16_t>(i))) return true;
  }
  return false;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Starts the proxy over the middle device and alternates the two servers.
int Compare(const std::shared_ptr<engine::device::MiddleDevice>& middle, std::chrono::duration<double> seconds,
            int clients, int rounds) {
  engine::dns::DNSProxyConfig config;
  config.MTU = 1420;
  config.UtilitySubnet = kSubnet;
  config.UpstreamDNS = {"127.0.0.3:53"};  // never asked: every name is local
  config.MatchDomains = {"*.corp.example"};
  auto proxy = engine::dns::DNSProxy::NewDNSProxy(middle, config);
  if (!proxy || !(*proxy)->Start()) {
    std::fprintf(stderr, "failed to start the DNS proxy\n");
    return 1;
  }
  for (int i = 0; i < kRecords; ++i) {
    auto address = *netstack::Address::Parse(Address(i));
    (void)(*proxy)->AddDNSRecord(Name(i), address.Bytes(), 0);
  }
  const Server ours{"proxy", kProxy};
  const Server theirs{"dnsmasq", kDnsmasq};
  if (!Ready(ours) || !Ready(theirs)) {
    std::fprintf(stderr, "a server does not answer\n");
    return 1;
  }
  std::vector<double> our_qps, their_qps, our_p99, their_p99;
  for (int r = 0; r < rounds; ++r) {
    for (const Server* server : {&theirs, &ours}) {
      Round round = Measure(*server, seconds, clients);
      std::printf("%-8s %8.0f queries/s  p99 %6.3f ms  lost %llu\n", server->label, round.qps, round.p99_ms,
                  static_cast<unsigned long long>(round.lost));
      std::fflush(stdout);
      (server == &ours ? our_qps : their_qps).push_back(round.qps);
      (server == &ours ? our_p99 : their_p99).push_back(round.p99_ms);
    }
  }
  std::printf("dnsmasq: %.0f queries/s, p99 %.3f ms (medians)\n", Median(their_qps), Median(their_p99));
  std::printf("proxy:   %.0f queries/s, p99 %.3f ms (medians)\n", Median(our_qps), Median(our_p99));
  for (const auto& [server, qps] : {std::pair{&theirs, &their_qps}, std::pair{&ours, &our_qps}}) {
    if (Median(*qps) == 0) {
      std::fprintf(stderr, "%s answered no query\n", server->label);
      return 1;
    }
  }
  std::printf("ratio: %.2f\n", Median(our_qps) / Median(their_qps));
  return 0;  // the proxy stops with its owner
}

int Run(std::chrono::duration<double> seconds, int clients, int rounds) {
  if (auto lo = SetUp("lo", ""); !lo) {
    std::fprintf(stderr, "failed to bring up lo: %s\n", lo.error().What().c_str());
    return 1;
  }
  auto scratch = std::filesystem::temp_directory_path() / ("korvel-dns-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(scratch);
  Dnsmasq dnsmasq;
  if (auto started = dnsmasq.Start(scratch); !started) {
    std::fprintf(stderr, "%s\n", started.error().What().c_str());
    return 1;
  }

  auto tun = wireguard::CreateTUN(kInterface, 1420);
  if (!tun) {
    std::fprintf(stderr, "%s\n", tun.error().What().c_str());
    return 1;
  }
  auto middle = engine::device::MiddleDevice::NewMiddleDevice(std::move(*tun));
  if (auto up = SetUp(kInterface, "198.18.0.1/32"); !up || !RouteSubnet()) {
    std::fprintf(stderr, "failed to configure %s\n", kInterface);
    return 1;
  }
  std::thread reader([&] { ReadLikeWireGuard(*middle); });
  int status = Compare(middle, seconds, clients, rounds);
  (void)middle->Close();
  reader.join();
  std::filesystem::remove_all(scratch);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 8;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  if (seconds <= 0 || clients <= 0 || clients > 15 || rounds <= 0) {
    std::fprintf(stderr, "usage: dns_proxy_bench [seconds per round] [clients, 1-15] [rounds]\n");
    return 2;
  }
  engine::internal::logger::GetLogger().SetLevel(engine::internal::logger::LogLevel::kWarn);
  return Run(std::chrono::duration<double>(seconds), clients, rounds);
}
