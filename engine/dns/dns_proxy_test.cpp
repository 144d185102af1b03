// The DNS proxy over an in-memory TUN device, with scripted servers on loopback.
#include "engine/dns/dns_proxy.h"

#include <future>

#include <gtest/gtest.h>

#include "engine/dns/dns_test_support.h"
#include "lib/netstack/packet.h"
#include "tests/fixtures/wait/eventually.h"

namespace korvel::engine::dns {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kMX = 15, kTXT = 16, kClassCH = 3;

DNSProxyConfig Config(std::vector<std::string> upstream, std::vector<std::string> local = {},
                      std::vector<std::string> match = {}) {
  DNSProxyConfig c;
  c.MTU = 1420;
  c.UtilitySubnet = kUtilitySubnet;
  c.UpstreamDNS = std::move(upstream);
  c.LocalDNS = std::move(local);
  c.MatchDomains = std::move(match);
  return c;
}

// An attempt's time-out; by default longer than any server that answers
// takes on a loaded machine, so that only silent servers wait it out.
DNSProxyOptions Attempt(std::chrono::milliseconds timeout = 5s) {
  DNSProxyOptions o;
  o.attempt_timeout = timeout;
  return o;
}

struct Rig {
  explicit Rig(DNSProxyConfig config, DNSProxyOptions options = Attempt()) {
    auto made = DNSProxy::NewDNSProxy(tun.middle(), std::move(config), options);
    if (!made) {
      ADD_FAILURE() << made.error().What();
      return;
    }
    proxy = std::move(*made);
    EXPECT_TRUE(proxy->Start());
  }
  std::optional<Reply> Ask(const std::string& name, uint16_t type, QueryOptions options = {},
                           std::chrono::milliseconds timeout = kPacketWait) {
    return testing::Ask(tun, MakeQuery(name, type, options), timeout, next_port++);
  }
  InMemoryTun tun;
  std::unique_ptr<DNSProxy> proxy;
  uint16_t next_port = 40000;
};

TEST(DNSProxyTest, ConstructionChecksItsArgumentsInOrder) {
  struct Case {
    const char* name;
    std::string subnet;
    std::vector<std::string> upstream;
    bool tunnel_dns;
    std::string tunnel_ip;
    std::string error;  // a prefix of the error text; empty: success
  } cases[] = {
      {"subnet text", "nonsense", {}, false, "", "failed to pick DNS proxy IP from subnet: invalid subnet: "},
      {"no room in a /32", "10.9.8.7/32", {"10.0.0.2:53"}, false, "",
       "failed to pick DNS proxy IP from subnet: no valid IP address found in subnet: 10.9.8.7/32"},
      {"IPv6 subnet", "fd00::/64", {"10.0.0.2:53"}, false, "",
       "failed to pick DNS proxy IP from subnet: the DNS proxy serves IPv4 only, not fd00::/64"},
      {"no upstream", "10.9.8.0/24", {}, false, "", "at least one upstream DNS server must be specified"},
      {"tunnel address text, tunnel DNS off", "10.9.8.0/24", {"10.0.0.2:53"}, false, "abc",
       "failed to parse tunnel IP: "},
      {"tunnel DNS without address", "10.9.8.0/24", {"10.0.0.2:53"}, true, "",
       "tunnel IP is required when tunnelDNS is enabled"},
      {"tunnel DNS on IPv6", "10.9.8.0/24", {"10.0.0.2:53"}, true, "fd00::1",
       "failed to initialize tunnel netstack: tunnel DNS needs an IPv4 tunnel address, not fd00::1"},
      {"IPv6 tunnel address, tunnel DNS off", "10.9.8.0/24", {"10.0.0.2:53"}, false, "fd00::1", ""},
  };
  for (const auto& c : cases) {
    DNSProxyConfig config = Config(c.upstream);
    config.UtilitySubnet = c.subnet;
    config.TunnelDNS = c.tunnel_dns;
    config.TunnelIP = c.tunnel_ip;
    auto proxy = DNSProxy::NewDNSProxy(nullptr, config);
    if (c.error.empty()) {
      EXPECT_TRUE(proxy) << c.name << ": " << proxy.error().What();
    } else {
      ASSERT_FALSE(proxy) << c.name;
      EXPECT_EQ(proxy.error().What().substr(0, c.error.size()), c.error) << c.name << ": " << proxy.error().What();
    }
  }
}

TEST(DNSProxyTest, ProxyAddressIsTheNetworkAddressPlusOne) {
  for (auto [subnet, address] : {std::pair{"10.9.8.0/24", "10.9.8.1"}, {"10.9.8.7/24", "10.9.8.1"},
                                 {"100.96.0.0/31", "100.96.0.1"}, {"198.18.64.200/26", "198.18.64.193"}}) {
    auto ip = PickIPFromSubnet(subnet);
    ASSERT_TRUE(ip) << subnet;
    EXPECT_EQ(ip->ToString(), address) << subnet;
  }
  EXPECT_FALSE(PickIPFromSubnet("255.255.255.255/32"));
}

TEST(DNSProxyTest, StopWithoutStartReturnsAtOnce) {
  InMemoryTun tun;
  auto proxy = DNSProxy::NewDNSProxy(tun.middle(), Config({"127.0.0.1:9"}));
  ASSERT_TRUE(proxy);
  auto start = Clock::now();
  (*proxy)->Stop();
  (*proxy)->Stop();
  EXPECT_LT(Clock::now() - start, 500ms);
}

TEST(DNSProxyTest, LocalAnswersAreAuthoritativeAndSpelledAsAsked) {
  ScriptedServer upstream("127.0.0.1", ScriptedServer::Answer("198.18.9.9"));
  Rig rig(Config({upstream.server()}));
  ASSERT_TRUE(rig.proxy);
  ASSERT_TRUE(rig.proxy->AddDNSRecord("host.corp.example", V4("10.0.0.5"), 7));
  ASSERT_TRUE(rig.proxy->AddDNSRecord("host.corp.example", V4("10.0.0.6"), 7));

  auto reply = rig.Ask("HOST.Corp.Example.", kTypeA, {.id = 0x4242, .rd = true, .cd = true, .edns_size = 1232});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id, 0x4242);
  EXPECT_TRUE(reply->qr && reply->aa && reply->rd && reply->cd);
  EXPECT_FALSE(reply->ra);
  EXPECT_EQ(reply->rcode, 0);
  EXPECT_FALSE(reply->edns);
  EXPECT_EQ(reply->additional, 0u);
  ASSERT_EQ(reply->answers.size(), 2u);
  EXPECT_EQ(reply->answers[0].owner, "HOST.Corp.Example.");
  EXPECT_EQ(reply->answers[0].ttl, 300u);
  EXPECT_EQ(reply->answers[0].data, "10.0.0.5");
  EXPECT_EQ(reply->answers[1].data, "10.0.0.6");

  // Class CH gets IN records; only the first of two questions counts.
  reply = rig.Ask("host.corp.example.", kTypeA, {.klass = kClassCH, .extra_questions = {{"other.example.", kTypeA}}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->questions, 1u);
  ASSERT_EQ(reply->answers.size(), 2u);
  EXPECT_EQ(reply->answers[0].klass, 1);

  // Known name, no IPv6 address: an empty success.
  reply = rig.Ask("host.corp.example.", kTypeAAAA);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->rcode, 0);
  EXPECT_TRUE(reply->aa);
  EXPECT_TRUE(reply->answers.empty());

  reply = rig.Ask("5.0.0.10.in-addr.arpa.", kTypePTR);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->answers.size(), 1u);
  EXPECT_EQ(reply->answers[0].data, "host.corp.example.");
  EXPECT_EQ(upstream.queries(), 0);
}

TEST(DNSProxyTest, WhatHasNoLocalAnswerGoesUpstream) {
  ScriptedServer upstream("127.0.0.1", ScriptedServer::Answer("198.18.9.9"));
  Rig rig(Config({upstream.server()}));
  ASSERT_TRUE(rig.proxy);
  ASSERT_TRUE(rig.proxy->AddDNSRecord("host.corp.example", V4("10.0.0.5"), 7));

  struct Case {
    const char* what;
    std::string name;
    uint16_t type;
    QueryOptions options;
  } cases[] = {
      {"unknown name", "www.example.", kTypeA, {}},
      {"unknown name, AAAA", "www.example.", kTypeAAAA, {}},
      {"MX of a stored name", "host.corp.example.", kMX, {}},
      {"TXT of a stored name", "host.corp.example.", kTXT, {}},
      {"not a standard query", "host.corp.example.", kTypeA, {.opcode = 4}},
  };
  int asked = 0;
  for (const auto& c : cases) {
    auto reply = rig.Ask(c.name, c.type, c.options);
    ASSERT_TRUE(reply) << c.what;
    EXPECT_FALSE(reply->aa) << c.what;
    EXPECT_TRUE(reply->ra) << c.what;  // the server's reply, passed on unchanged
    EXPECT_EQ(upstream.queries(), ++asked) << c.what;
  }
  auto reply = rig.Ask("www.example.", kTypeA);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->answers.size(), 1u);
  EXPECT_EQ(reply->answers[0].data, "198.18.9.9");
}

TEST(DNSProxyTest, ResponsesMalformedDatagramsAndOtherPacketsAreNotAnswered) {
  ScriptedServer upstream("127.0.0.1", ScriptedServer::Answer("198.18.9.9"));
  Rig rig(Config({upstream.server()}));
  ASSERT_TRUE(rig.proxy);
  ASSERT_TRUE(rig.proxy->AddDNSRecord("host.corp.example", V4("10.0.0.5"), 7));

  EXPECT_FALSE(rig.Ask("host.corp.example.", kTypeA, {.qr = true}, 300ms));
  Bytes garbage = {0x12, 0x34, 0x01};
  EXPECT_FALSE(testing::Ask(rig.tun, garbage, 300ms));
  Bytes cut = MakeQuery("host.corp.example.", kTypeA);
  cut.resize(cut.size() - 3);
  EXPECT_FALSE(testing::Ask(rig.tun, cut, 300ms));
  EXPECT_EQ(upstream.queries(), 0);
  EXPECT_TRUE(rig.Ask("host.corp.example.", kTypeA));  // the listener lives on

  // UDP to another port and TCP to port 53 pass on towards the tunnel.
  Bytes payload = MakeQuery("host.corp.example.", kTypeA);
  rig.tun.FromHost(UDPPacket(kHostAddress, 40000, kProxyAddress, 5353, payload));
  auto passed = rig.tun.ToTunnel();
  ASSERT_TRUE(passed);
  EXPECT_EQ(ParseUDPPacket(*passed)->destination_port, 5353);
  Bytes tcp = UDPPacket(kHostAddress, 40000, kProxyAddress, 53, payload);
  tcp[9] = netstack::kProtocolTCP;
  rig.tun.FromHost(tcp);
  passed = rig.tun.ToTunnel();
  ASSERT_TRUE(passed);
  EXPECT_EQ((*passed)[9], netstack::kProtocolTCP);
}

TEST(DNSProxyTest, MatchDomainsChooseBetweenLocalRecordsAndLocalServers) {
  ScriptedServer upstream("127.0.0.1", ScriptedServer::Answer("198.18.9.1"));
  ScriptedServer local("127.0.0.1", ScriptedServer::Answer("198.18.9.2"));
  Rig rig(Config({upstream.server()}, {local.server()}, {"corp.example"}));
  ASSERT_TRUE(rig.proxy);
  ASSERT_TRUE(rig.proxy->AddDNSRecord("corp.example", V4("10.0.0.1"), 1));
  ASSERT_TRUE(rig.proxy->AddDNSRecord("a.corp.example", V4("10.0.0.2"), 1));

  auto reply = rig.Ask("corp.example.", kTypeA);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->answers.at(0).data, "10.0.0.1");
  // A plain entry covers only the name itself: subdomains go to the local servers.
  reply = rig.Ask("a.corp.example.", kTypeA);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->answers.at(0).data, "198.18.9.2");
  // The reverse name is outside the match domains: the store is not asked.
  reply = rig.Ask("1.0.0.10.in-addr.arpa.", kTypePTR);
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->aa);
  EXPECT_EQ(local.queries(), 2);
  // Within the match domains and unknown: upstream.
  ASSERT_TRUE(rig.Ask("corp.example.", kMX));
  EXPECT_EQ(upstream.queries(), 1);

  rig.proxy->SetLocalDNS({});
  EXPECT_FALSE(rig.Ask("b.corp.example.", kTypeA, {}, 300ms));
}

TEST(DNSProxyTest, JustInTimeHookRunsForAddressAnswersOfASite) {
  ScriptedServer upstream("127.0.0.1", ScriptedServer::Answer("198.18.9.9"));
  Rig rig(Config({upstream.server()}));
  ASSERT_TRUE(rig.proxy);
  std::mutex mu;
  std::vector<int> calls;
  rig.proxy->SetJITHandler([&](int site) {
    std::lock_guard lock(mu);
    calls.push_back(site);
  });
  ASSERT_TRUE(rig.proxy->AddDNSRecord("app.corp", V4("10.0.5.1"), 5));
  ASSERT_TRUE(rig.proxy->AddDNSRecord("*.dev.corp", V4("10.0.6.1"), 6));
  ASSERT_TRUE(rig.proxy->AddDNSRecord("exit.corp", V4("10.0.0.9"), 0));

  ASSERT_TRUE(rig.Ask("app.corp.", kTypeA));
  ASSERT_TRUE(rig.Ask("x.dev.corp.", kTypeAAAA));
  ASSERT_TRUE(rig.Ask("exit.corp.", kTypeA));               // the exit node: no hook
  ASSERT_TRUE(rig.Ask("1.5.0.10.in-addr.arpa.", kTypePTR));  // reverse answers: no hook
  ASSERT_TRUE(rig.Ask("app.corp.", kMX));                    // forwarded: no hook
  rig.proxy->Stop();  // joins the hook worker
  std::lock_guard lock(mu);
  EXPECT_EQ(calls, (std::vector<int>{5, 6}));
}

TEST(DNSProxyTest, UpstreamOrderAndTimeouts) {
  ScriptedServer silent_a("127.0.0.1", ScriptedServer::Silent());
  ScriptedServer silent_b("127.0.0.1", ScriptedServer::Silent());
  ScriptedServer servfail("127.0.0.1", ScriptedServer::Rcode(2));
  ScriptedServer good("127.0.0.1", ScriptedServer::Answer("198.18.9.9"));

  {
    // Two silent servers: each gets one attempt, the third is never asked.
    // One worker: the query behind it, for the local server, is answered once
    // the first query's servers were given up, and its reply after any the
    // first had.
    ScriptedServer local("127.0.0.1", ScriptedServer::Answer("198.18.9.2"));
    DNSProxyOptions options = Attempt(150ms);
    options.forward_workers = 1;
    Rig rig(Config({silent_a.server(), silent_b.server(), good.server()}, {local.server()}, {"www.example"}), options);
    auto start = Clock::now();
    rig.tun.FromHost(UDPPacket(kHostAddress, 41000, kProxyAddress, 53, MakeQuery("www.example.", kTypeA)));
    ASSERT_TRUE(rig.Ask("www.other.", kTypeA));
    EXPECT_GE(Clock::now() - start, 300ms);
    EXPECT_FALSE(rig.tun.OtherToHost(0ms)) << "the query both servers left unanswered was answered";
    EXPECT_EQ(silent_a.queries(), 1);
    EXPECT_EQ(silent_b.queries(), 1);
    EXPECT_EQ(good.queries(), 0);
  }
  {
    // A server failure is an answer: passed on, the second server not asked.
    Rig rig(Config({servfail.server(), good.server()}));
    auto reply = rig.Ask("www.example.", kTypeA);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rcode, 2);
    EXPECT_EQ(good.queries(), 0);
  }
  {
    // Silent first, answering second.
    Rig rig(Config({silent_a.server(), good.server()}), Attempt(1s));
    auto start = Clock::now();
    auto reply = rig.Ask("www.example.", kTypeA, {}, 1s + kPacketWait);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rcode, 0);
    EXPECT_GE(Clock::now() - start, 1s);
  }
  {
    // Every local server is tried in turn.
    ScriptedServer l1("127.0.0.1", ScriptedServer::Silent());
    ScriptedServer l2("127.0.0.1", ScriptedServer::Silent());
    Rig rig(Config({good.server()}, {l1.server(), l2.server(), good.server()}, {"corp"}), Attempt(1s));
    int before = good.queries();
    auto start = Clock::now();
    auto reply = rig.Ask("www.example.", kTypeA, {}, 2s + kPacketWait);
    ASSERT_TRUE(reply);
    EXPECT_GE(Clock::now() - start, 2s);
    EXPECT_EQ(l1.queries() + l2.queries(), 2);
    EXPECT_EQ(good.queries(), before + 1);
  }
}

TEST(DNSProxyTest, RepliesMustAnswerTheQuery) {
  // Wrong id, then the wrong question, then the real answer on one socket.
  ScriptedServer noisy("127.0.0.1", [](std::span<const uint8_t> query) -> std::vector<Bytes> {
    Bytes wrong_id = ReplyTo(query, 0, {"www.example. 60 IN A 198.18.1.1"});
    wrong_id[0] ^= 0xff;
    Bytes wrong_question = ReplyTo(MakeQuery("evil.example.", kTypeA, {.id = 0x1234}), 0,
                                   {"evil.example. 60 IN A 198.18.1.2"});
    Bytes not_dns = {1, 2, 3};
    return {wrong_id, wrong_question, not_dns, ReplyTo(query, 0, {"www.example. 60 IN A 198.18.1.3"})};
  });
  ScriptedServer only_wrong("127.0.0.1", [](std::span<const uint8_t> query) -> std::vector<Bytes> {
    Bytes reply = ReplyTo(query, 0, {"www.example. 60 IN A 198.18.1.1"});
    reply[1] ^= 0x01;
    return {reply};
  });
  {
    Rig rig(Config({noisy.server()}));
    auto reply = rig.Ask("www.example.", kTypeA, {.id = 0x1234});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->answers.at(0).data, "198.18.1.3");
  }
  {
    Rig rig(Config({only_wrong.server()}));
    EXPECT_FALSE(rig.Ask("www.example.", kTypeA, {}, 500ms));
  }
}

TEST(DNSProxyTest, QueriesInFlightAreCappedAndStopEndsThem) {
  ScriptedServer silent("127.0.0.1", ScriptedServer::Silent());
  DNSProxyOptions options;
  // Far beyond what a stop takes on a loaded machine.
  options.attempt_timeout = 60s;
  options.forward_workers = 1;
  options.max_queries_in_flight = 2;
  Rig rig(Config({silent.server()}), options);
  ASSERT_TRUE(rig.proxy);
  for (uint16_t i = 0; i < 5; ++i) {
    rig.tun.FromHost(UDPPacket(kHostAddress, static_cast<uint16_t>(41000 + i), kProxyAddress, 53,
                               MakeQuery("q" + std::to_string(i) + ".example.", kTypeA)));
  }
  EXPECT_TRUE(korvel::testing::Eventually([&] { return rig.proxy->DroppedQueries() >= 3; }));
  EXPECT_EQ(rig.proxy->DroppedQueries(), 3u);
  auto start = Clock::now();
  rig.proxy->Stop();
  EXPECT_LT(Clock::now() - start, 30s);  // the waiting query did not hold Stop for its 60 s
}

// Tunnel mode: the test plays the site that answers through the tunnel.
struct TunnelRig : Rig {
  // The host reassembles what the proxy fragments; the in-memory host cannot,
  // so tests of large replies give the link a large MTU.
  explicit TunnelRig(std::vector<std::string> upstream, int mtu = 1420)
      : Rig([&] {
          auto c = Config(std::move(upstream));
          c.MTU = mtu;
          c.TunnelDNS = true;
          c.TunnelIP = kHostAddress;
          return c;
        }()) {}
  // The next query the tunnel stack sent towards WireGuard.
  std::optional<UDPInfo> NextTunnelQuery() {
    while (auto packet = tun.ToTunnel()) {
      if (auto udp = ParseUDPPacket(*packet); udp && udp->source.ToString() == kHostAddress) return udp;
    }
    return std::nullopt;
  }
};

TEST(DNSProxyTest, TunnelModeSendsFromTheTunnelAddressAndTakesOnlyItsReplies) {
  TunnelRig rig({"[fd00::53]:53", "198.18.5.5:53"});  // the IPv6 server fails to dial
  ASSERT_TRUE(rig.proxy);
  auto client = std::async(std::launch::async, [&] { return rig.Ask("www.example.", kTypeA); });
  auto query = rig.NextTunnelQuery();
  ASSERT_TRUE(query);
  EXPECT_EQ(query->destination.ToString(), "198.18.5.5");
  EXPECT_EQ(query->destination_port, 53);

  // From the wrong source port: not the query's, so it goes to the host.
  Bytes reply = ReplyTo(query->payload, 0, {"www.example. 60 IN A 198.18.7.7"});
  rig.tun.FromTunnel(UDPPacket("198.18.5.5", 5353, kHostAddress, query->source_port, reply));
  rig.tun.FromTunnel(UDPPacket("198.18.5.5", 53, kHostAddress, query->source_port, reply));
  auto answer = client.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->answers.at(0).data, "198.18.7.7");
  auto passed = rig.tun.OtherToHost();
  ASSERT_TRUE(passed);
  EXPECT_EQ(ParseUDPPacket(*passed)->source_port, 5353);

  // After the query ended its port is no longer taken: a late reply reaches the host.
  rig.tun.FromTunnel(UDPPacket("198.18.5.5", 53, kHostAddress, query->source_port, reply));
  passed = rig.tun.ToHost();
  ASSERT_TRUE(passed);
  EXPECT_EQ(ParseUDPPacket(*passed)->source_port, 53);
}

TEST(DNSProxyTest, TunnelModeReassemblesFragmentedReplies) {
  TunnelRig rig({"198.18.5.5:53"}, 9000);
  ASSERT_TRUE(rig.proxy);
  auto client = std::async(std::launch::async, [&] { return rig.Ask("big.example.", kTXT, {.edns_size = 4096}); });
  auto query = rig.NextTunnelQuery();
  ASSERT_TRUE(query);
  std::vector<std::string> records;
  for (int i = 0; i < 12; ++i) records.push_back("big.example. 60 IN TXT \"" + std::string(200, 'a' + i) + "\"");
  Bytes reply = ReplyTo(query->payload, 0, records);
  ASSERT_GT(reply.size(), 2000u);
  auto site = *netstack::Address::Parse("198.18.5.5");
  auto host = *netstack::Address::Parse(kHostAddress);
  auto header = netstack::EncodeUDPHeader(site, 53, host, query->source_port, reply);
  auto fragments = *netstack::EncodeIPPackets(site, host, netstack::kProtocolUDP, 99, header, reply, 1000);
  ASSERT_GE(fragments.size(), 3u);
  // Last first: until the first fragment shows whose it is, each also goes on to the host.
  for (auto it = fragments.rbegin(); it != fragments.rend(); ++it) rig.tun.FromTunnel(*it);
  auto answer = client.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->answers.size(), 12u);
  int to_host = 0;
  while (rig.tun.OtherToHost(100ms)) ++to_host;
  EXPECT_EQ(to_host, static_cast<int>(fragments.size()) - 1);
}

}  // namespace
}  // namespace korvel::engine::dns
