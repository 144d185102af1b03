// The DNS proxy on a real TUN interface in a network namespace: drill from the
// host side, dnsmasq and unbound as the local and upstream servers, and in
// tunnel mode dnsmasq in a second namespace behind a plaintext tunnel.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "engine/dns/dns_proxy.h"
#include "engine/dns/dns_test_support.h"
#include "engine/dns/sysresolver.h"
#include "engine/internal/network/interface.h"
#include "engine/internal/network/settings.h"
#include "lib/netstack/address.h"
#include "lib/proc/proc.h"
#include "tests/fixtures/netns/netns.h"
#include "tests/fixtures/null_tunnel/null_tunnel.h"

namespace korvel::engine::dns {
namespace {

using namespace std::chrono_literals;
using korvel::testing::NullTunnel;
using korvel::testing::TestNamespace;

constexpr const char* kSubnet = "198.18.64.0/24";
constexpr const char* kProxy = "198.18.64.1";

using testing::V4;

// "0200007F:0035" for 127.0.0.2:53, as /proc/net/udp lists a bound socket.
std::string ProcNetUdpKey(const std::string& address, uint16_t port) {
  const netstack::Address parsed = *netstack::Address::Parse(address);
  auto bytes = parsed.Bytes();
  char key[32];
  std::snprintf(key, sizeof key, "%02X%02X%02X%02X:%04X", bytes[3], bytes[2], bytes[1], bytes[0], port);
  return key;
}

// A server process inside a namespace, stopped with the object.
class NamespacedServer {
 public:
  NamespacedServer(const TestNamespace& ns, const std::string& address, std::vector<std::string> argv) {
    std::vector<std::string> args = {"netns", "exec", ns.name()};
    args.insert(args.end(), argv.begin(), argv.end());
    auto child = proc::Spawn({.program = "ip", .args = args, .env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}});
    if (!child) {
      error_ = child.error().What();
      return;
    }
    child_ = std::move(*child);
    std::string key = ProcNetUdpKey(address, 53);
    for (int i = 0; i < 250; ++i) {
      if (ns.Exec("grep -qi " + key + " /proc/net/udp").status == 0) return;
      auto ended = child_.Wait(20ms);
      if (ended && ended->has_value()) {
        error_ = argv[0] + " ended: " + (*ended)->Text();
        return;
      }
    }
    error_ = argv[0] + " did not bind " + address + ":53";
  }
  ~NamespacedServer() {
    if (!child_.Started()) return;
    (void)child_.Signal(SIGTERM);
    auto ended = child_.Wait(2s);
    if (!ended || !ended->has_value()) {
      (void)child_.Signal(SIGKILL);
      (void)child_.Wait(-1ms);
    }
  }
  const std::string& error() const { return error_; }

 private:
  proc::Child child_;
  std::string error_;
};

std::vector<std::string> Dnsmasq(const std::string& address, const std::string& scratch,
                                 std::vector<std::string> records) {
  std::vector<std::string> argv = {"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--no-poll",
                                   "--conf-file=/dev/null", "--bind-interfaces", "--listen-address=" + address,
                                   "--port=53", "--user=root", "--pid-file=" + scratch + "/dnsmasq-" + address + ".pid"};
  argv.insert(argv.end(), records.begin(), records.end());
  return argv;
}

class DNSProxyNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = korvel::testing::NamespaceTestsUnavailable()) GTEST_SKIP() << *reason;
    for (const char* tool : {"dnsmasq", "unbound", "drill", "dig"}) {
      if (!proc::LookPath(tool, proc::kTrustedSearchPath)) GTEST_SKIP() << "needs " << tool;
    }
    scratch_ = std::filesystem::temp_directory_path() / ("korvel-dns-" + std::to_string(::getpid()));
    std::filesystem::create_directories(scratch_);
    // drill reads a resolver file even with @server: give it our own.
    std::ofstream(scratch_ / "resolv.conf") << "nameserver " << kProxy << "\n";
    // The site routes the utility subnet back too, so a tunnel peer can try the proxy.
    tunnel_ = std::make_unique<NullTunnel>(std::vector<std::string>{"198.18.0.1/32", kSubnet});
    ASSERT_EQ(tunnel_->error(), "");
    ASSERT_EQ(tunnel_->client().Exec(std::string("ip route add ") + kSubnet + " dev kcli0").status, 0);
  }
  void TearDown() override {
    if (proxy_) proxy_->Stop();
    // The tunnel's routes and the servers' claims of a test end with it.
    internal::network::ClearNetworkSettings();
    servers_.clear();
    tunnel_.reset();
    if (!scratch_.empty()) std::filesystem::remove_all(scratch_);
  }

  void StartServer(const TestNamespace& ns, const std::string& address, std::vector<std::string> argv) {
    servers_.push_back(std::make_unique<NamespacedServer>(ns, address, std::move(argv)));
    ASSERT_EQ(servers_.back()->error(), "");
  }
  void StartUnbound(const std::string& address, const std::vector<std::string>& local_data) {
    auto conf = scratch_ / "unbound.conf";
    std::ofstream out(conf);
    out << "server:\n  interface: " << address << "\n  port: 53\n  do-daemonize: no\n  username: \"\"\n"
        << "  chroot: \"\"\n  directory: \"" << scratch_.string() << "\"\n  pidfile: \"\"\n  use-syslog: no\n"
        << "  do-ip6: no\n  access-control: 0.0.0.0/0 allow\n  local-zone: \"corp.example.\" static\n";
    for (const auto& line : local_data) out << "  local-data: \"" << line << "\"\n";
    out << "remote-control:\n  control-enable: no\n";
    out.close();
    StartServer(tunnel_->client(), address, {"unbound", "-d", "-c", conf.string()});
  }
  // Builds and starts the proxy inside the client namespace, so its workers
  // reach the servers there.
  void StartProxy(DNSProxyConfig config) {
    tunnel_->client().Run([&] {
      auto made = DNSProxy::NewDNSProxy(tunnel_->middle_ptr(), std::move(config));
      ASSERT_TRUE(made) << made.error().What();
      proxy_ = std::move(*made);
      ASSERT_TRUE(proxy_->Start());
    });
  }
  static DNSProxyConfig Config() {
    DNSProxyConfig config;
    config.MTU = 1420;
    config.UtilitySubnet = kSubnet;
    return config;
  }
  // Records the site of every just-in-time request the proxy asks for.
  void RecordJustInTimeRequests() {
    proxy_->SetJITHandler([this](int site) {
      std::lock_guard lock(jit_mu_);
      jit_.push_back(site);
    });
  }
  // Stops the proxy, which joins its hook worker, and returns what was recorded.
  std::vector<int> JustInTimeRequests() {
    proxy_->Stop();
    std::lock_guard lock(jit_mu_);
    return jit_;
  }
  // drill's answer section, one record per line: "name ttl class type data".
  std::string Drill(const std::string& args) {
    auto r = tunnel_->client().Exec("drill -Q -c " + (scratch_ / "resolv.conf").string() + " " + args + " @" + kProxy);
    return r.status == 0 ? r.output : "drill failed: " + r.output;
  }

  std::filesystem::path scratch_;
  std::unique_ptr<NullTunnel> tunnel_;
  std::vector<std::unique_ptr<NamespacedServer>> servers_;
  std::unique_ptr<DNSProxy> proxy_;
  std::mutex jit_mu_;  // guards jit_
  std::vector<int> jit_;
};

TEST_F(DNSProxyNamespaceTest, DrillGetsLocalRecordsForwardsTheRestAndTriggersOneJustInTimeRequest) {
  if (IsSkipped()) return;
  StartUnbound("127.0.0.3", {"www.corp.example. 60 IN A 198.18.30.3"});
  StartServer(tunnel_->client(), "127.0.0.2",
              Dnsmasq("127.0.0.2", scratch_.string(), {"--address=/lan.example/198.18.20.2"}));
  if (HasFatalFailure()) return;
  DNSProxyConfig config = Config();
  config.UpstreamDNS = {"127.0.0.3:53"};
  config.LocalDNS = {"127.0.0.2:53"};
  config.MatchDomains = {"corp.example", "*.corp.example", "*.in-addr.arpa"};
  StartProxy(config);
  if (HasFatalFailure()) return;

  RecordJustInTimeRequests();
  ASSERT_TRUE(proxy_->AddDNSRecord("app.corp.example", V4("198.18.40.1"), 5));
  ASSERT_TRUE(proxy_->AddDNSRecord("*.dev.corp.example", V4("198.18.40.2"), 6));
  ASSERT_TRUE(proxy_->AddDNSRecord("exit.corp.example", V4("198.18.40.9"), 0));

  EXPECT_NE(Drill("app.corp.example A").find("198.18.40.1"), std::string::npos);
  EXPECT_NE(Drill("build.dev.corp.example A").find("198.18.40.2"), std::string::npos);
  EXPECT_NE(Drill("-x 198.18.40.1").find("app.corp.example."), std::string::npos);
  EXPECT_NE(Drill("exit.corp.example A").find("198.18.40.9"), std::string::npos);
  // Within the match domains, not local: unbound upstream. Outside: dnsmasq.
  EXPECT_NE(Drill("www.corp.example A").find("198.18.30.3"), std::string::npos);
  EXPECT_NE(Drill("host.lan.example A").find("198.18.20.2"), std::string::npos);

  EXPECT_EQ(JustInTimeRequests(), (std::vector<int>{5, 6}));
}

TEST_F(DNSProxyNamespaceTest, AnswersTheHostButNotATunnelPeerAskingTheProxyAddress) {
  if (IsSkipped()) return;
  auto upstream = tunnel_->client().Run(
      [] { return std::make_unique<testing::ScriptedServer>("127.0.0.3", testing::ScriptedServer::Answer("198.18.30.3")); });
  ASSERT_TRUE(upstream->ok());
  DNSProxyConfig config = Config();
  config.UpstreamDNS = {upstream->server()};
  config.MatchDomains = {"*.corp.example"};
  StartProxy(config);
  if (HasFatalFailure()) return;
  RecordJustInTimeRequests();
  ASSERT_TRUE(proxy_->AddDNSRecord("app.corp.example", V4("198.18.40.1"), 5));
  ASSERT_TRUE(proxy_->AddDNSRecord("db.corp.example", V4("198.18.40.7"), 7));
  // Sees what arrives from the tunnel for the proxy address, consuming nothing.
  std::atomic<int> from_peers{0};
  tunnel_->middle().AddRule(
      *netstack::Address::Parse(kProxy), [&](std::span<uint8_t>) { return ++from_peers, false; },
      device::Direction::kInbound);

  EXPECT_NE(Drill("app.corp.example A").find("198.18.40.1"), std::string::npos);
  // A local name and a forwarded one from the site: the proxy neither answers
  // nor forwards them, nor asks for a connection.
  for (const char* name : {"db.corp.example", "www.corp.example"}) {
    auto peer = tunnel_->site().Exec(std::string("dig +nosearch +time=1 +tries=1 +short A ") + name + " @" + kProxy);
    EXPECT_NE(peer.status, 0) << name << ": " << peer.output;
  }
  EXPECT_EQ(from_peers.load(), 2);
  EXPECT_EQ(upstream->queries(), 0);
  EXPECT_EQ(JustInTimeRequests(), (std::vector<int>{5}));
}

TEST_F(DNSProxyNamespaceTest, TunnelModeReachesAServerInsideTheSiteAndReassemblesLargeReplies) {
  if (IsSkipped()) return;
  StartServer(tunnel_->site(), NullTunnel::kSiteAddress,
              Dnsmasq(NullTunnel::kSiteAddress, scratch_.string(), {"--address=/corp.example/198.18.50.5"}));
  StartServer(tunnel_->client(), "127.0.0.2",
              Dnsmasq("127.0.0.2", scratch_.string(), {"--address=/lan.example/198.18.20.2"}));
  if (HasFatalFailure()) return;
  DNSProxyConfig config = Config();
  config.UpstreamDNS = {std::string(NullTunnel::kSiteAddress) + ":53"};
  config.LocalDNS = {"127.0.0.2:53"};
  config.MatchDomains = {"*.corp.example"};
  config.TunnelDNS = true;
  config.TunnelIP = NullTunnel::kClientAddress;
  StartProxy(config);
  if (HasFatalFailure()) return;

  EXPECT_NE(Drill("db.corp.example A").find("198.18.50.5"), std::string::npos);

  // A reply well over the tunnel's MTU, which the site's kernel sends as
  // fragments. (dnsmasq truncates instead, so a small server of our own.)
  auto big_server = tunnel_->site().Run([] {
    return std::make_unique<testing::ScriptedServer>(NullTunnel::kSiteAddress, [](std::span<const uint8_t> query) {
      std::vector<std::string> records;
      for (char c = 'a'; c < 'm'; ++c) records.push_back("big.corp.example. 60 IN TXT \"" + std::string(200, c) + "\"");
      return std::vector<testing::Bytes>{testing::ReplyTo(query, 0, records)};
    });
  });
  ASSERT_TRUE(big_server->ok());
  proxy_->SetUpstreamDNS({big_server->server()});
  auto big = tunnel_->client().Exec(std::string("dig +nosearch +bufsize=4096 +short TXT big.corp.example @") + kProxy);
  EXPECT_NE(big.output.find(std::string(200, 'l')), std::string::npos) << big.output;
  // Outside the match domains: still straight from the host.
  EXPECT_NE(Drill("host.lan.example A").find("198.18.20.2"), std::string::npos);
  // The host keeps its own traffic on the tunnel address.
  korvel::testing::UdpEcho echo(tunnel_->client(), NullTunnel::kClientAddress, 7400);
  ASSERT_TRUE(echo.ok());
  auto site = tunnel_->site().Run([] { return korvel::testing::UdpSocket(NullTunnel::kSiteAddress, 7500); });
  ASSERT_TRUE(korvel::testing::SendText(site.get(), NullTunnel::kClientAddress, 7400, "still the host's"));
  EXPECT_EQ(korvel::testing::ReceiveText(site.get()), "still the host's");
}

// A server that the kernel would send into the tunnel gets no query of the
// proxy, though its list named it first: the next server answers, for the
// upstream and the local servers alike; nor a health check. It is a server
// in the site, which would answer if asked.
TEST_F(DNSProxyNamespaceTest, AServerRoutedIntoTheTunnelIsSkippedForTheNext) {
  if (IsSkipped()) return;
  ASSERT_EQ(tunnel_->site().Exec("ip addr add 198.18.6.53/32 dev lo").status, 0);
  auto captured = tunnel_->site().Run(
      [] { return std::make_unique<testing::ScriptedServer>("198.18.6.53", testing::ScriptedServer::Answer("198.18.66.6")); });
  auto reachable = tunnel_->client().Run(
      [] { return std::make_unique<testing::ScriptedServer>("127.0.0.2", testing::ScriptedServer::Answer("198.18.20.2")); });
  ASSERT_TRUE(captured->ok());
  ASSERT_TRUE(reachable->ok());
  // The tunnel's route as the engine adds it, before the lists come.
  internal::network::ClearNetworkSettings();
  ASSERT_TRUE(tunnel_->client().Run([] { return internal::network::LinuxAddRoute("198.18.6.0/24", "", "kcli0"); }));
  DNSProxyConfig config = Config();
  config.UpstreamDNS = {captured->server(), reachable->server()};
  config.LocalDNS = {captured->server(), reachable->server()};
  config.MatchDomains = {"*.corp.example"};
  StartProxy(config);
  if (HasFatalFailure()) return;

  EXPECT_NE(Drill("www.corp.example A").find("198.18.20.2"), std::string::npos);
  EXPECT_NE(Drill("host.lan.example A").find("198.18.20.2"), std::string::npos);
  // The system DNS monitor's test query likewise.
  Status probed = tunnel_->client().Run([&] { return ProbeDNSServer(captured->server(), 2s); });
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().What(),
            "not querying " + captured->server() + ": 198.18.6.53 is routed into the tunnel by 198.18.6.0/24");
  EXPECT_TRUE(tunnel_->client().Run([&] { return ProbeDNSServer(reachable->server(), 2s); }));
  EXPECT_EQ(captured->queries(), 0);
  EXPECT_EQ(reachable->queries(), 3);
}

// Upstream servers the user named, without tunnel DNS: one inside a site's
// subnet refuses no route and is asked through the tunnel, as the kernel
// routes it; the host's own servers stay judged.
TEST_F(DNSProxyNamespaceTest, ANamedUpstreamInsideASiteIsAskedThroughTheTunnel) {
  if (IsSkipped()) return;
  ASSERT_EQ(tunnel_->site().Exec("ip addr add 198.18.6.53/32 dev lo").status, 0);
  auto upstream = tunnel_->site().Run(
      [] { return std::make_unique<testing::ScriptedServer>("198.18.6.53", testing::ScriptedServer::Answer("198.18.66.6")); });
  auto local = tunnel_->client().Run(
      [] { return std::make_unique<testing::ScriptedServer>("127.0.0.2", testing::ScriptedServer::Answer("198.18.20.2")); });
  ASSERT_TRUE(upstream->ok());
  ASSERT_TRUE(local->ok());
  internal::network::ClearNetworkSettings();
  DNSProxyConfig config = Config();
  config.UpstreamDNS = {upstream->server()};
  config.StaticUpstream = true;
  config.LocalDNS = {local->server()};
  config.MatchDomains = {"*.corp.example"};
  StartProxy(config);
  if (HasFatalFailure()) return;
  // The site's subnet comes after the lists, as the peers do.
  ASSERT_TRUE(tunnel_->client().Run([] { return internal::network::LinuxAddRoute("198.18.6.0/24", "", "kcli0"); }));

  EXPECT_NE(Drill("www.corp.example A").find("198.18.66.6"), std::string::npos);
  EXPECT_NE(Drill("host.lan.example A").find("198.18.20.2"), std::string::npos);
  EXPECT_EQ(upstream->queries(), 1);
  // A host resolver inside the subnet is still held against it.
  Status probed = tunnel_->client().Run([&] { return ProbeDNSServer(upstream->server(), 2s); });
  EXPECT_FALSE(probed);
}

}  // namespace
}  // namespace korvel::engine::dns
