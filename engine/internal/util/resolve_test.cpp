#include "engine/internal/util/resolve.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "engine/internal/util/dns_responder_test_support.h"
#include "lib/fsutil/unique_fd.h"
#include "tests/fixtures/netns/netns.h"
#include "tests/fixtures/wait/eventually.h"

namespace korvel::engine::internal::util {
namespace {

using testing::Answer;
using testing::DNSResponder;

TEST(ResolveDomainUpstream, LiteralsComeBackCanonicalWithoutALookup) {
  DNSResponder server;
  ASSERT_TRUE(server.ok());
  struct Case {
    const char* input;
    const char* want;
  };
  const Case cases[] = {
      {"https://192.0.2.1:443/", "192.0.2.1:443"},
      {"  http://192.0.2.1  ", "192.0.2.1"},
      {"192.0.2.1:51820", "192.0.2.1:51820"},
      {"[2001:DB8:0:0::1]:51820", "[2001:db8::1]:51820"},
      {"2001:db8::1", "2001:db8::1"},
      {"[2001:db8::1]", "2001:db8::1"},
      {"http://[::1]:80/", "[::1]:80"},
      {"::ffff:192.0.2.9", "192.0.2.9"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = ResolveDomainUpstream(c.input, {server.address()});
    ASSERT_TRUE(got.has_value()) << c.input << ": " << got.error().What();
    EXPECT_EQ(*got, c.want) << c.input;
    Result<std::string> system = ResolveDomain(c.input);
    ASSERT_TRUE(system.has_value()) << c.input;
    EXPECT_EQ(*system, c.want) << c.input;
  }
  EXPECT_EQ(server.queries(), 0);
}

class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    server_.Set("site.test.", LDNS_RR_TYPE_A, {LDNS_RCODE_NOERROR, {"site.test. 60 IN A 192.0.2.10"}});
    server_.Set("site.test.", LDNS_RR_TYPE_AAAA, {LDNS_RCODE_NOERROR, {"site.test. 60 IN AAAA 2001:db8::10"}});
    server_.Set("v6only.test.", LDNS_RR_TYPE_A, {LDNS_RCODE_NOERROR, {}});
    server_.Set("v6only.test.", LDNS_RR_TYPE_AAAA,
                {LDNS_RCODE_NOERROR, {"v6only.test. 60 IN AAAA 2001:db8::5", "v6only.test. 60 IN AAAA 2001:db8::6"}});
    server_.Set("mapped.test.", LDNS_RR_TYPE_A, {LDNS_RCODE_NOERROR, {}});
    server_.Set("mapped.test.", LDNS_RR_TYPE_AAAA,
                {LDNS_RCODE_NOERROR, {"mapped.test. 60 IN AAAA 2001:db8::7", "mapped.test. 60 IN AAAA ::ffff:192.0.2.7"}});
    server_.Set("alias.test.", LDNS_RR_TYPE_A,
                {LDNS_RCODE_NOERROR, {"alias.test. 60 IN CNAME target.test.", "other.test. 60 IN A 198.51.100.1",
                                      "target.test. 60 IN A 192.0.2.20"}});
    server_.Set("alias.test.", LDNS_RR_TYPE_AAAA, {LDNS_RCODE_NOERROR, {"alias.test. 60 IN CNAME target.test."}});
    server_.Set("empty.test.", LDNS_RR_TYPE_A, {LDNS_RCODE_NOERROR, {}});
    server_.Set("empty.test.", LDNS_RR_TYPE_AAAA, {LDNS_RCODE_NOERROR, {}});
  }
  DNSResponder server_;
};

TEST_F(LookupTest, NamesResolveThroughTheServerKeepingThePort) {
  struct Case {
    const char* input;
    const char* want;
  };
  const Case cases[] = {
      {"site.test", "192.0.2.10"},
      {"site.test:51820", "192.0.2.10:51820"},
      {"https://SITE.test:443/", "192.0.2.10:443"},
      {"v6only.test:443", "[2001:db8::5]:443"},
      {"v6only.test", "2001:db8::5"},
      {"mapped.test:1", "192.0.2.7:1"},
      {"alias.test:9", "192.0.2.20:9"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = ResolveDomainUpstream(c.input, {server_.address()});
    ASSERT_TRUE(got.has_value()) << c.input << ": " << got.error().What();
    EXPECT_EQ(*got, c.want) << c.input;
  }
}

TEST_F(LookupTest, FailuresNameTheHostAndTheServer) {
  const std::string at = server_.address();
  struct Case {
    const char* input;
    std::string want;
  };
  const Case cases[] = {
      {"empty.test:1", "no IP addresses found for domain empty.test"},
      {"missing.test", "DNS lookup failed using all upstream servers: lookup missing.test on " + at + ": no such host"},
      {"https://site.test/path", "DNS lookup failed using all upstream servers: lookup site.test/path on " + at +
                                     ": no such host"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = ResolveDomainUpstream(c.input, {at});
    ASSERT_FALSE(got.has_value()) << c.input << " gave " << *got;
    EXPECT_EQ(got.error().What(), c.want);
  }
}

TEST(ResolveDomainUpstream, ServersAreAskedInOrderUntilOneAnswers) {
  DNSResponder failing, answering, unused;
  ASSERT_TRUE(failing.ok() && answering.ok() && unused.ok());
  failing.SetDefault({LDNS_RCODE_SERVFAIL, {}});
  answering.Set("host.test.", LDNS_RR_TYPE_A, {LDNS_RCODE_NOERROR, {"host.test. 60 IN A 192.0.2.30"}});
  answering.Set("host.test.", LDNS_RR_TYPE_AAAA, {LDNS_RCODE_NOERROR, {}});

  Result<std::string> got =
      ResolveDomainUpstream("host.test:7", {failing.address(), answering.address(), unused.address()});
  ASSERT_TRUE(got.has_value()) << got.error().What();
  EXPECT_EQ(*got, "192.0.2.30:7");
  EXPECT_GT(failing.queries(), 0);
  EXPECT_EQ(unused.queries(), 0);

  DNSResponder refusing;
  ASSERT_TRUE(refusing.ok());
  refusing.SetDefault({LDNS_RCODE_REFUSED, {}});
  got = ResolveDomainUpstream("host.test", {failing.address(), refusing.address()});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().What(), "DNS lookup failed using all upstream servers: lookup host.test on " +
                                    refusing.address() + ": query refused");
}

// The next server is asked beside one that lets an attempt go unanswered,
// not after all its attempts: the answer comes before they are over.
TEST(ResolveDomainUpstream, TheNextServerIsAskedBesideASilentOne) {
  DNSResponder silent, answering;
  ASSERT_TRUE(silent.ok() && answering.ok());
  silent.SetDefault({LDNS_RCODE_NOERROR, {}, true});
  answering.Set("host.test.", LDNS_RR_TYPE_A, {LDNS_RCODE_NOERROR, {"host.test. 60 IN A 192.0.2.31"}});
  answering.Set("host.test.", LDNS_RR_TYPE_AAAA, {LDNS_RCODE_NOERROR, {}});
  const LookupOptions options{std::chrono::milliseconds(300), 3};
  Result<std::string> got = ResolveDomainUpstream("host.test:7", {silent.address(), answering.address()}, options);
  ASSERT_TRUE(got.has_value()) << got.error().What();
  EXPECT_EQ(*got, "192.0.2.31:7");
  // A and AAAA of the first attempt, and of the second sent as the next
  // server was asked; never the third.
  EXPECT_LT(silent.queries(), 2 * options.attempts) << "the first server's attempts ran out before the next was asked";
}

// A server the caller's check refuses gets no query and the next one is
// asked; with none left, the refusal is what the lookup reports.
TEST(ResolveDomainUpstream, AServerTheCheckRefusesIsNotAsked) {
  DNSResponder refused, answering;
  ASSERT_TRUE(refused.ok() && answering.ok());
  for (DNSResponder* server : {&refused, &answering}) {
    server->Set("host.test.", LDNS_RR_TYPE_A, {LDNS_RCODE_NOERROR, {"host.test. 60 IN A 192.0.2.30"}});
    server->Set("host.test.", LDNS_RR_TYPE_AAAA, {LDNS_RCODE_NOERROR, {}});
  }
  const LookupOptions options{.check_server = [&](const std::string& server) -> Status {
    if (server == refused.address()) return Failf("not querying {}: it is routed into the tunnel", server);
    return {};
  }};
  Result<std::string> got = ResolveDomainUpstream("host.test:7", {refused.address(), answering.address()}, options);
  ASSERT_TRUE(got.has_value()) << got.error().What();
  EXPECT_EQ(*got, "192.0.2.30:7");
  EXPECT_GT(answering.queries(), 0);

  got = ResolveDomainUpstream("host.test", {refused.address()}, options);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().What(), "DNS lookup failed using all upstream servers: not querying " + refused.address() +
                                    ": it is routed into the tunnel");
  EXPECT_EQ(refused.queries(), 0);
}

// Each attempt waits its whole time, to the millisecond rounded up: a
// caller bounded by its own deadline hears that, not an early time-out.
TEST(ResolveDomainUpstream, SilentServerTimesOutAfterItsAttempts) {
  for (const LookupOptions& options : {LookupOptions{std::chrono::milliseconds(50), 2},
                                       LookupOptions{std::chrono::milliseconds(1), 20}}) {
    DNSResponder silent;
    ASSERT_TRUE(silent.ok());
    silent.SetDefault({LDNS_RCODE_NOERROR, {}, true});
    const auto start = std::chrono::steady_clock::now();
    Result<std::string> got = ResolveDomainUpstream("host.test", {silent.address()}, options);
    EXPECT_GE(std::chrono::steady_clock::now() - start, options.attempts * options.timeout)
        << options.attempts << " attempts of " << options.timeout.count() << " ms gave up early";
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().What(),
              "DNS lookup failed using all upstream servers: lookup host.test on " + silent.address() + ": i/o timeout");
    // A and AAAA each time; the last ones may still be on their way.
    EXPECT_TRUE(korvel::testing::Eventually([&] { return silent.queries() >= 2 * options.attempts; }));
    EXPECT_EQ(silent.queries(), 2 * options.attempts);
  }
}

// A name no server answered fails again at once for a while, with the same
// error; one answered, even with a failure, or one cut short by its caller's
// deadline is asked again.
TEST(ResolveDomainUpstream, OnlyANameNobodyAnsweredIsRemembered) {
  using std::chrono::milliseconds;
  // For a server that answers: its answer ends the lookup, so only a failing
  // test waits this out, and no loaded machine turns the answer into a
  // time-out (a name nobody answered).
  const LookupOptions answered{milliseconds(30000), 1};
  const LookupOptions short_attempts{milliseconds(50), 2};
  struct Case {
    std::string why;
    // Each row its own: the memory outlives the row's server, whose port a
    // later row's server may get.
    std::string host;
    Answer answer;
    LookupOptions first, again;
    std::optional<milliseconds> cut_after;  // the first lookup's deadline, from its start
    std::string error;  // how the first lookup ends
    bool remembered;
  };
  const std::vector<Case> cases = {
      {"unanswered", "unanswered.test", {LDNS_RCODE_NOERROR, {}, true}, short_attempts, short_attempts, {},
       "i/o timeout", true},
      {"no such host", "nxdomain.test", {LDNS_RCODE_NXDOMAIN, {}, false}, answered, answered, {}, "no such host",
       false},
      {"cut short", "cut.test", {LDNS_RCODE_NOERROR, {}, true}, {.timeout = milliseconds(30000)}, short_attempts,
       milliseconds(100), "i/o timeout", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    DNSResponder server;
    ASSERT_TRUE(server.ok());
    server.SetDefault(c.answer);
    LookupOptions first_options = c.first;
    if (c.cut_after) first_options.deadline = std::chrono::steady_clock::now() + *c.cut_after;
    Result<std::string> first = ResolveDomainUpstream(c.host, {server.address()}, first_options);
    ASSERT_FALSE(first.has_value());
    ASSERT_TRUE(first.error().What().ends_with(": " + c.error)) << first.error().What();
    EXPECT_EQ(AnswerWithoutAsking(c.host, {server.address()}).has_value(), c.remembered);
    // A and AAAA of each attempt, the last ones maybe still on their way:
    // counted before asking again sees none of them.
    if (c.remembered) {
      EXPECT_TRUE(korvel::testing::Eventually([&] { return server.queries() >= 2 * c.first.attempts; }));
    }
    const int asked = server.queries();
    Result<std::string> again = ResolveDomainUpstream(c.host, {server.address()}, c.again);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().What(), first.error().What());
    if (c.remembered) {
      EXPECT_EQ(server.queries(), asked) << "asked again";
    } else {
      EXPECT_TRUE(korvel::testing::Eventually([&] { return server.queries() > asked; })) << "not asked again";
    }
  }
}

// What an exchange came to: its addresses, or its error's text.
std::string OutcomeText(const ServerExchange& exchange) {
  if (!exchange.Finished()) return "(not finished)";
  if (!exchange.Outcome()) return exchange.Outcome().error().What();
  std::string text;
  for (const IPAddress& address : *exchange.Outcome()) text += (text.empty() ? "" : " ") + address.ToString();
  return text;
}

// An attempt that ends, by its time or by a refusal on its socket, with one
// of the two queries answered asks the other again; a name has no addresses
// only when both were answered with none. Answered in part, it is not a
// name nobody answers.
TEST(ResolveDomainUpstream, HalfAnAnswerIsNotTheWhole) {
  struct Case {
    std::string why;
    Answer a;
    bool refused;  // the attempt ends by a refusal, not by its time
    std::string want;  // "<server>" stands for the server's address
  };
  const std::vector<Case> cases = {
      {"the A reply lost", {.records = {"half.test. 60 IN A 192.0.2.33"}, .lost = 1}, false, "192.0.2.33"},
      {"the A query never answered", {.silent = true}, false, "lookup half.test on <server>: i/o timeout"},
      {"the A reply lost, then a refusal", {.records = {"half.test. 60 IN A 192.0.2.33"}, .lost = 1}, true,
       "192.0.2.33"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    DNSResponder server;
    ASSERT_TRUE(server.ok());
    server.Set("half.test.", LDNS_RR_TYPE_A, c.a);
    server.Set("half.test.", LDNS_RR_TYPE_AAAA, {});
    ServerExchange exchange("half.test", server.address(), {.timeout = std::chrono::seconds(30)});
    pollfd ready{exchange.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 10000), 1) << "no reply came";
    exchange.Read();  // the AAAA reply: the A query went unanswered
    ASSERT_FALSE(exchange.Finished());
    if (c.refused) {
      ASSERT_EQ(server.askers().size(), 1u);
      if (!server.SendPortUnreachable(*server.askers().begin())) GTEST_SKIP() << "no raw socket here (needs root)";
      ASSERT_EQ(::poll(&ready, 1, 10000), 1) << "the refusal never reached the socket";
      exchange.Read();
    } else {
      // As its time runs out; the owner tells it so.
      exchange.Expire();
    }
    while (c.a.silent && !exchange.Finished()) exchange.Expire();
    RunToEnd(exchange);
    std::string want = c.want;
    if (size_t at = want.find("<server>"); at != std::string::npos) want.replace(at, 8, server.address());
    EXPECT_EQ(OutcomeText(exchange), want);
    EXPECT_FALSE(exchange.Unanswered());
  }
}

// An attempt that ran out while its reply waited unread, its owner slow to
// read the socket, is answered, not timed out.
TEST(ResolveDomainUpstream, AReplyWaitingUnreadIsNoTimeOut) {
  DNSResponder server;
  ASSERT_TRUE(server.ok());
  server.Set("host.test.", LDNS_RR_TYPE_A, {LDNS_RCODE_NOERROR, {"host.test. 60 IN A 192.0.2.32"}});
  server.Set("host.test.", LDNS_RR_TYPE_AAAA, {LDNS_RCODE_NOERROR, {}});
  ServerExchange exchange("host.test", server.address(), {.timeout = std::chrono::milliseconds(1), .attempts = 1});
  pollfd ready{exchange.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 10000), 1) << "no reply came";
  std::this_thread::sleep_until(exchange.Due());
  exchange.Expire();
  EXPECT_EQ(OutcomeText(exchange), "192.0.2.32");
}

// A caller's deadline ends the lookup in the middle of an attempt.
TEST(ResolveDomainUpstream, TheDeadlineEndsALongAttempt) {
  DNSResponder silent;
  ASSERT_TRUE(silent.ok());
  silent.SetDefault({LDNS_RCODE_NOERROR, {}, true});
  const auto start = std::chrono::steady_clock::now();
  Result<std::string> got = ResolveDomainUpstream(
      "host.test", {silent.address()}, {.timeout = std::chrono::seconds(30), .deadline = start + std::chrono::milliseconds(100)});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "the attempt outlived the deadline";
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100)) << "gave up before the deadline";
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().What(),
            "DNS lookup failed using all upstream servers: lookup host.test on " + silent.address() + ": i/o timeout");
}

// A refusal on loopback is reported while the second query is sent: the
// lookup must end then, not wait out its attempts; so must lookups that
// share their sockets.
TEST(ResolveDomainUpstream, RefusedServerFailsAtOnce) {
  std::string closed;
  {
    DNSResponder gone;
    ASSERT_TRUE(gone.ok());
    closed = gone.address();
  }
  const LookupOptions options{std::chrono::seconds(5), 2};
  const std::string refused =
      "DNS lookup failed using all upstream servers: lookup host.test on " + closed + ": connection refused";
  const auto start = std::chrono::steady_clock::now();
  Result<std::string> got = ResolveDomainUpstream("host.test", {closed}, options);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().What(), refused);

  LookupOptions shared = options;
  shared.sockets = std::make_shared<ServerSockets>();
  std::vector<std::unique_ptr<UpstreamLookup>> lookups;
  for (int n = 0; n < 10; ++n) {
    lookups.push_back(std::make_unique<UpstreamLookup>("host.test", std::vector{closed}, shared));
  }
  for (const auto& lookup : lookups) {
    RunToEnd(*lookup);
    ASSERT_FALSE(lookup->Outcome().has_value());
    EXPECT_EQ(lookup->Outcome().error().What(), refused);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, options.timeout) << "an attempt waited out its time-out";
}

// Whether a socket holds the UDP port on the loopback address.
bool PortHeld(uint16_t port) {
  fsutil::UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == EADDRINUSE;
}

bool Readable(int fd) {
  pollfd ready{fd, POLLIN, 0};
  return ::poll(&ready, 1, 0) == 1;
}

// A refusal on a socket that lookups share, which a stranger can send for
// its port, ends one attempt of each of them and no more: as many port
// unreachables as they have attempts leave every one answered. In a
// namespace of the test's own, whose loopback nothing else uses.
TEST(ResolveDomainUpstream, RefusalsForASharedSocketEndOneAttemptOfEach) {
  if (auto reason = korvel::testing::NamespaceTestsUnavailable()) GTEST_SKIP() << *reason;
  korvel::testing::TestNamespace ns;
  ASSERT_TRUE(ns.ok());
  ASSERT_EQ(ns.Exec("ip link set lo up").status, 0);
  ns.Run([] {
    constexpr int kLookups = 40;
    DNSResponder server;
    ASSERT_TRUE(server.ok());
    // The first question holds up the answers until the refusals are in.
    std::atomic<bool> held = false;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    for (int n = 0; n < kLookups; ++n) {
      const std::string name = "site" + std::to_string(n) + ".test.";
      Answer a{.records = {name + " 60 IN A 192.0.2." + std::to_string(n + 1)}};
      if (n == 0) {
        a.before_reply = [&held, released] {
          held = true;
          released.wait_for(std::chrono::seconds(10));
        };
      }
      server.Set(name, LDNS_RR_TYPE_A, a);
      server.Set(name, LDNS_RR_TYPE_AAAA, {});
    }
    const auto sockets = std::make_shared<ServerSockets>();
    const LookupOptions options{.timeout = std::chrono::seconds(30), .attempts = 3, .sockets = sockets};
    std::vector<std::unique_ptr<UpstreamLookup>> lookups;
    for (int n = 0; n < kLookups; ++n) {
      lookups.push_back(
          std::make_unique<UpstreamLookup>("site" + std::to_string(n) + ".test", std::vector{server.address()}, options));
    }
    ASSERT_TRUE(korvel::testing::Eventually([&] { return held && server.queries() == 2 * kLookups; }));
    const std::set<uint16_t> ports = server.askers();
    ASSERT_EQ(ports.size(), 1u) << "the lookups do not share a socket";
    const uint16_t port = *ports.begin();
    for (int n = 0; n < options.attempts; ++n) {
      if (!server.SendPortUnreachable(port)) GTEST_SKIP() << "no raw socket here (needs root)";
      // Taken once it reached a socket that still holds the port.
      ASSERT_TRUE(korvel::testing::Eventually([&] { return Readable(sockets->fd()) || !PortHeld(port); }));
      sockets->Read();
      for (const auto& lookup : lookups) lookup->Update();
    }
    release.set_value();
    for (int n = 0; n < kLookups; ++n) {
      UpstreamLookup& lookup = *lookups[static_cast<size_t>(n)];
      RunToEnd(lookup);
      EXPECT_EQ(lookup.Outcome() ? *lookup.Outcome() : lookup.Outcome().error().What(),
                "192.0.2." + std::to_string(n + 1));
    }
  });
}

// Port 53 is fixed, so the servers listen in a network namespace of the test's
// own: nothing on the host is bound or asked.
TEST(ResolveDomainUpstream, BareServersAreAskedOnPort53) {
  if (auto reason = korvel::testing::NamespaceTestsUnavailable()) GTEST_SKIP() << *reason;
  korvel::testing::TestNamespace ns;
  ASSERT_TRUE(ns.ok());
  ASSERT_EQ(ns.Exec("ip link set lo up").status, 0);
  ns.Run([] {
    DNSResponder first("127.0.0.2", 53), second("127.0.0.3", 53);
    ASSERT_TRUE(first.ok() && second.ok());
    first.SetDefault({LDNS_RCODE_SERVFAIL, {}});
    second.Set("bare.test.", LDNS_RR_TYPE_A, {LDNS_RCODE_NOERROR, {"bare.test. 60 IN A 192.0.2.40"}});
    second.Set("bare.test.", LDNS_RR_TYPE_AAAA, {LDNS_RCODE_NOERROR, {}});
    Result<std::string> got = ResolveDomainUpstream("bare.test:5", {"127.0.0.2", " 127.0.0.3 "});
    ASSERT_TRUE(got.has_value()) << got.error().What();
    EXPECT_EQ(*got, "192.0.2.40:5");
    EXPECT_GT(first.queries(), 0);

    second.SetDefault({LDNS_RCODE_NXDOMAIN, {}});
    got = ResolveDomainUpstream("gone.test", {"127.0.0.2", "127.0.0.3"});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().What(),
              "DNS lookup failed using all upstream servers: lookup gone.test on 127.0.0.3:53: no such host");
  });
}

}  // namespace
}  // namespace korvel::engine::internal::util
