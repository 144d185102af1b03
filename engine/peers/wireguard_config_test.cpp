/*
 * Checks the peer configuration texts mostly by their effect: a text is applied to a test device
 * and the peers that device reports are compared with what was expected. Name lookups go to a
 * local DNS responder that counts its queries, which shows whether an answer came from the names
 * looked up ahead or from the resolver. Failure cases also check that the device was left
 * unchanged, and where the wording matters they compare the error text. The fixture supplies a
 * device, a private key and a minimal site, and tests that loop over cases make a new device for
 * each one.
 */
#include "engine/peers/wireguard_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/internal/util/dns_responder_test_support.h"
#include "engine/internal/util/key.h"
#include "engine/peers/peers_test_support.h"

namespace korvel::engine::peers {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::TestDevice;

TEST(FormatEndpoint, DefaultPortsOnlyWithoutAnyColon) {
  struct Case {
    std::string in, site, relay;
  };
  // Each row runs through both formatters. The two results differ only where the input has no
  // colon, since only then is a default port added.
  const Case cases[] = {
      {"10.0.0.9", "10.0.0.9:51820", "10.0.0.9:21820"},
      {"  site.example.com\t", "site.example.com:51820", "site.example.com:21820"},
      {"site.example.com:4500", "site.example.com:4500", "site.example.com:4500"},
      {" 10.0.0.9:4500 ", "10.0.0.9:4500", "10.0.0.9:4500"},
      {"[2001:db8::7]:4500", "[2001:db8::7]:4500", "[2001:db8::7]:4500"},
      // An IPv6 literal has colons already: left for the caller to bracket.
      {"2001:db8::7", "2001:db8::7", "2001:db8::7"},
      {"", "", ""},
      {"   ", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatEndpoint(c.in), c.site) << c.in;
    EXPECT_EQ(FormatRelayEndpoint(c.in), c.relay) << c.in;
  }
}

// GoogleTest builds the fixture anew for each test, so the device starts without peers and the
// private key differs between tests.
class ConfigurePeerTest : public ::testing::Test {
 protected:
  SiteConfig Site() {
    SiteConfig site;
    site.site_id = 7;
    site.public_key = testing::NewSiteKey();
    site.server_ip = "100.90.128.7";
    return site;
  }

  TestDevice wg_;
  wireguard::PrivateKey key_ = wireguard::PrivateKey::Generate();
};

TEST_F(ConfigurePeerTest, WritesKeysAllowedIPsEndpointAndKeepalive) {
  SiteConfig site = Site();
  site.endpoint = "192.0.2.10";
  // The blank entry must vanish and the padded one be trimmed, so four entries plus the server's
  // own leave four on the peer.
  site.allowed_ips = {"10.1.0.0/16", "  ", " 10.2.0.0/16 ", "100.90.128.9/32"};
  ASSERT_TRUE(ConfigurePeer(wg_.device(), site, key_, false, 5, {}));

  EXPECT_EQ(wg_.PrivateKeyHex(), wireguard::KeyToHex(key_.Bytes()));
  auto peers = wg_.Peers();
  // Asserted before the lookup by key, so a missing peer stops the test here instead of showing up
  // as empty fields.
  ASSERT_EQ(peers.size(), 1u);
  const testing::DevicePeer& peer = peers[site.public_key];
  EXPECT_EQ(peer.endpoint, "192.0.2.10:51820");
  EXPECT_EQ(peer.keepalive, 5);
  EXPECT_THAT(peer.allowed_ips, ::testing::UnorderedElementsAre("100.90.128.7/32", "10.1.0.0/16", "10.2.0.0/16",
                                                                "100.90.128.9/32"));
}

TEST_F(ConfigurePeerTest, ChoosesTheEndpoint) {
  struct Case {
    std::string name, endpoint, relay_endpoint, active_local;
    bool relay;
    std::string written;  // "" for no endpoint line
  };
  // The rows follow the order of choice: LAN, then relay when asked for, then direct. The LAN row
  // uses port 51999 to show that its text is written as it stands, even with the relay asked for.
  const Case cases[] = {
      {"direct gets the site port", "192.0.2.9", "192.0.2.50", "", false, "192.0.2.9:51820"},
      {"relay gets the relay port", "192.0.2.9", "192.0.2.50", "", true, "192.0.2.50:21820"},
      {"relay without a relay endpoint falls back", "192.0.2.9:4500", "", "", true, "192.0.2.9:4500"},
      {"active LAN endpoint wins", "192.0.2.9", "192.0.2.50", "192.168.7.3:51999", true, "192.168.7.3:51999"},
      {"IPv6 in brackets", "[2001:db8::7]:51820", "", "", false, "[2001:db8::7]:51820"},
      {"IPv6 relay in brackets", "", "[2001:db8::8]:21820", "", true, "[2001:db8::8]:21820"},
      {"no endpoint at all", "", "", "", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A device of its own keeps the peers of earlier rows out of the result.
    TestDevice wg;
    SiteConfig site = Site();
    site.endpoint = c.endpoint;
    site.relay_endpoint = c.relay_endpoint;
    // An empty text here means no LAN path is active, so the row falls through to the relay or
    // direct endpoint.
    site.path.ToLocal(c.active_local);
    // The resolver list can be empty because the endpoints in these rows are literals or missing.
    ASSERT_TRUE(ConfigurePeer(wg.device(), site, key_, c.relay, 0, {}));
    EXPECT_EQ(wg.Peers()[site.public_key].endpoint, c.written);
  }
}

// The name has both an IPv4 and an IPv6 answer. The IPv4 one is written, with port 4500 from the
// configured text because an address record carries no port.
TEST_F(ConfigurePeerTest, ResolvesAHostNameThroughTheResolversAndKeepsItsPort) {
  internal::util::testing::DNSResponder dns;
  ASSERT_TRUE(dns.ok());
  dns.Set("site.test.", LDNS_RR_TYPE_A, {LDNS_RCODE_NOERROR, {"site.test. 60 IN A 192.0.2.44"}});
  dns.Set("site.test.", LDNS_RR_TYPE_AAAA, {LDNS_RCODE_NOERROR, {"site.test. 60 IN AAAA 2001:db8::44"}});
  SiteConfig site = Site();
  site.endpoint = "site.test:4500";
  ASSERT_TRUE(ConfigurePeer(wg_.device(), site, key_, false, 0, {dns.address()}));
  EXPECT_EQ(wg_.Peers()[site.public_key].endpoint, "192.0.2.44:4500");
}

// The endpoint is resolved before the text is built, so neither the peer nor the private key
// reaches the device.
TEST_F(ConfigurePeerTest, AResolutionFailureWritesNothing) {
  internal::util::testing::DNSResponder dns;  // answers NXDOMAIN
  ASSERT_TRUE(dns.ok());
  SiteConfig site = Site();
  site.endpoint = "missing.test";
  auto result = ConfigurePeer(wg_.device(), site, key_, false, 0, {dns.address()});
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().What(), ::testing::StartsWith("failed to resolve endpoint for site 7: "));
  EXPECT_THAT(wg_.Peers(), IsEmpty());
  EXPECT_EQ(wg_.PrivateKeyHex(), "");
}

TEST(EndpointNames, TheHostNamesOfEndpointAndRelayOnly) {
  struct Case {
    std::string name, endpoint, relay_endpoint;
    std::vector<std::string> names;
  };
  // Names come back trimmed and without their port, the endpoint's first. A relay of blanks only
  // counts as no relay.
  const Case cases[] = {
      {"both named", "site.test:4500", "relay.test", {"site.test", "relay.test"}},
      {"literals are no names", "192.0.2.9", "[2001:db8::8]:21820", {}},
      {"an IPv6 literal without port", "2001:db8::7", "", {}},
      {"padded name", "  site.test\t", "", {"site.test"}},
      {"none at all", "", "   ", {}},
  };
  for (const Case& c : cases) {
    SiteConfig site;
    site.endpoint = c.endpoint;
    site.relay_endpoint = c.relay_endpoint;
    EXPECT_EQ(EndpointNames(site), c.names) << c.name;
  }
}

// Three things decide each row: whether the name is in the table, whether the table came from the
// same resolvers, and whether the stored answer is an error. The query count tells a stored answer
// from a fresh one.
TEST_F(ConfigurePeerTest, TakesTheNamesLookedUpAheadAndLooksUpTheRest) {
  internal::util::testing::DNSResponder dns;  // knows site.test only, NXDOMAIN for the rest
  ASSERT_TRUE(dns.ok());
  dns.Set("site.test.", LDNS_RR_TYPE_A, {LDNS_RCODE_NOERROR, {"site.test. 60 IN A 192.0.2.44"}});
  dns.Set("site.test.", LDNS_RR_TYPE_AAAA, {LDNS_RCODE_NOERROR, {}});
  const LookedUpNames ahead{.servers = {dns.address()},
                            .answers = {{"named.test", std::string("192.0.2.60")},
                                        {"v6.test", std::string("2001:db8::9")},
                                        {"gone.test", Fail(Error("lookup gone.test: no such host"))}}};
  LookedUpNames elsewhere = ahead;
  elsewhere.servers = {"127.0.0.1:1"};
  elsewhere.answers.emplace("site.test", std::string("192.0.2.99"));
  struct Case {
    std::string name, endpoint, relay_endpoint;
    bool relay;
    const LookedUpNames* names;
    std::string written;  // "" when the peer is refused
    int queries;  // asked of the resolver
  };
  // A fresh lookup costs two queries, one for A and one for AAAA. In the relay row the direct name
  // site.test is not in the table, so zero queries also show that the unused endpoint is not
  // looked up.
  const Case cases[] = {
      {"a name looked up ahead keeps its port", "named.test:4500", "", false, &ahead, "192.0.2.60:4500", 0},
      {"a relay name gets the relay port", "site.test", "named.test", true, &ahead, "192.0.2.60:21820", 0},
      {"an IPv6 answer is bracketed", "v6.test", "", false, &ahead, "[2001:db8::9]:51820", 0},
      {"a name not looked up ahead is looked up", "site.test", "", false, &ahead, "192.0.2.44:51820", 2},
      {"answers from other servers are not taken", "site.test", "", false, &elsewhere, "192.0.2.44:51820", 2},
      {"a failed lookup is not made again", "gone.test", "", false, &ahead, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDevice wg;
    SiteConfig site = Site();
    site.endpoint = c.endpoint;
    site.relay_endpoint = c.relay_endpoint;
    // The responder is shared by the rows and its counter keeps growing, so each row compares
    // against its own starting value.
    const int before = dns.queries();
    auto configured = ConfigurePeer(wg.device(), site, key_, c.relay, 0, {dns.address()}, false, c.names);
    EXPECT_EQ(dns.queries() - before, c.queries);
    // The refused row must return the stored error behind the site's prefix, and the device must
    // have no peer.
    if (c.written.empty()) {
      ASSERT_FALSE(configured);
      EXPECT_EQ(configured.error().What(),
                "failed to resolve endpoint for site 7: lookup gone.test: no such host");
      EXPECT_THAT(wg.Peers(), IsEmpty());
      continue;
    }
    ASSERT_TRUE(configured) << configured.error().What();
    EXPECT_EQ(wg.Peers()[site.public_key].endpoint, c.written);
  }
}

TEST_F(ConfigurePeerTest, ServerEntryIsAlwaysAHostRoute) {
  SiteConfig site = Site();
  site.server_ip = "10.0.0.5/24";
  ASSERT_TRUE(ConfigurePeer(wg_.device(), site, key_, false, 0, {}));
  EXPECT_THAT(wg_.Peers()[site.public_key].allowed_ips, ElementsAre("10.0.0.5/32"));

  SiteConfig empty = Site();
  empty.server_ip = "";
  auto result = ConfigurePeer(wg_.device(), empty, key_, false, 0, {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().What(), "failed to configure WireGuard peer: invalid value for allowed_ip");
}

TEST_F(ConfigurePeerTest, AnExistingPeerKeepsItsAllowedIPsAndGetsTheNewOnes) {
  SiteConfig site = Site();
  site.endpoint = "192.0.2.9";
  site.allowed_ips = {"10.1.0.0/16"};
  ASSERT_TRUE(ConfigurePeer(wg_.device(), site, key_, false, 5, {}));
  site.endpoint = "";
  site.allowed_ips = {"10.3.0.0/16"};
  ASSERT_TRUE(ConfigurePeer(wg_.device(), site, key_, false, 0, {}));
  const testing::DevicePeer peer = wg_.Peers()[site.public_key];
  EXPECT_THAT(peer.allowed_ips, ::testing::UnorderedElementsAre("100.90.128.7/32", "10.1.0.0/16", "10.3.0.0/16"));
  EXPECT_EQ(peer.endpoint, "192.0.2.9:51820") << "no endpoint chosen: the old one stays";
  EXPECT_EQ(peer.keepalive, 0);
}

TEST_F(ConfigurePeerTest, TheLoggedTextNeverHoldsThePrivateKey) {
  testing::LogCapture log;
  SiteConfig site = Site();
  // Repeats the server's own entry on purpose: the log shows the text before the device merges
  // duplicates, so both lines must be there.
  site.allowed_ips = {"100.90.128.7/32"};
  ASSERT_TRUE(ConfigurePeer(wg_.device(), site, key_, false, 0, {}));
  const std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("Configuring peer with config: "));
  EXPECT_THAT(text, HasSubstr("allowed_ip=100.90.128.7/32\nallowed_ip=100.90.128.7/32\n"))
      << "the server's entry is written even when the list repeats it";
  EXPECT_THAT(text, Not(HasSubstr("private_key")));
  // Looks for the hex form as well as the field name, since hex is how the key is written into the
  // text.
  EXPECT_THAT(text, Not(HasSubstr(wireguard::KeyToHex(key_.Bytes()))));
}

// The site has no endpoint, so choosing one succeeds and the key conversion is the step that
// fails. Each of the three calls returns before reaching the device.
TEST_F(ConfigurePeerTest, AKeyThatIsNotBase64FailsBeforeAnythingIsWritten) {
  SiteConfig site = Site();
  site.public_key = "not base64!";
  EXPECT_FALSE(ConfigurePeer(wg_.device(), site, key_, false, 0, {}));
  EXPECT_FALSE(RemovePeer(wg_.device(), "not base64!"));
  EXPECT_FALSE(AddAllowedIP(wg_.device(), "not base64!", "10.0.0.0/8"));
  EXPECT_THAT(wg_.Peers(), IsEmpty());
  EXPECT_EQ(wg_.PrivateKeyHex(), "");
}

TEST_F(ConfigurePeerTest, AValueCannotAddLinesOfItsOwn) {
  SiteConfig victim = Site();
  victim.allowed_ips = {"10.8.0.0/16"};
  ASSERT_TRUE(ConfigurePeer(wg_.device(), victim, key_, false, 5, {}));
  auto hex = internal::util::FixKey(victim.public_key);
  ASSERT_TRUE(hex);
  // Written unchecked, this single value would become three lines: an allowed IP, the opening of
  // the victim's section and the removal of the victim.
  const std::string injected = "10.1.0.0/16\npublic_key=" + *hex + "\nremove=true";

  SiteConfig site = Site();
  site.allowed_ips = {injected};
  auto configured = ConfigurePeer(wg_.device(), site, key_, false, 0, {});
  ASSERT_FALSE(configured);
  EXPECT_EQ(configured.error().What(), "failed to configure WireGuard peer: allowed_ip value holds a line break");
  site.allowed_ips.clear();
  // The LAN endpoint is used as it stands, with no formatting or lookup in between, so a line
  // break in it must lead to a refusal before the device is written.
  site.path.ToLocal("192.168.7.3:51820\nremove=true");
  EXPECT_FALSE(ConfigurePeer(wg_.device(), site, key_, false, 0, {}));
  site.path.LeaveLocal();
  // Covers the carriage return, and the server IP as a source: the text after it survives the cut
  // at "/" and is still in the value that is checked.
  site.server_ip = "100.90.128.8\rx";
  EXPECT_FALSE(ConfigurePeer(wg_.device(), site, key_, false, 0, {}));

  EXPECT_EQ(AddAllowedIP(wg_.device(), site.public_key, injected).error().What(),
            "failed to add allowed IP to WireGuard peer: allowed_ip value holds a line break");
  EXPECT_FALSE(RemoveAllowedIP(wg_.device(), site.public_key, {injected}));
  // The two switch functions return text instead of applying it, so their refusal has to come from
  // the functions themselves.
  EXPECT_FALSE(RelayEndpointConfig(site.public_key, "192.0.2.50\nremove=true", 21820));
  EXPECT_FALSE(EndpointConfig(site.public_key, "192.0.2.50:1\nremove=true"));

  // The victim is still the only peer and has its first allowed IPs, so none of the refused calls
  // wrote a part of its text.
  auto peers = wg_.Peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_THAT(peers[victim.public_key].allowed_ips, ::testing::UnorderedElementsAre("100.90.128.7/32", "10.8.0.0/16"));
}

TEST_F(ConfigurePeerTest, UpdatesOfAnExistingPeer) {
  SiteConfig site = Site();
  site.allowed_ips = {"10.1.0.0/16"};
  ASSERT_TRUE(ConfigurePeer(wg_.device(), site, key_, false, 5, {}));

  // The padding round the entry is trimmed before it is written.
  ASSERT_TRUE(AddAllowedIP(wg_.device(), site.public_key, " 10.9.0.0/16 "));
  EXPECT_THAT(wg_.Peers()[site.public_key].allowed_ips,
              ::testing::UnorderedElementsAre("100.90.128.7/32", "10.1.0.0/16", "10.9.0.0/16"));

  ASSERT_TRUE(RemoveAllowedIP(wg_.device(), site.public_key, {"100.90.128.7/32", "10.9.0.0/16"}));
  EXPECT_THAT(wg_.Peers()[site.public_key].allowed_ips,
              ::testing::UnorderedElementsAre("100.90.128.7/32", "10.9.0.0/16"));

  // An empty list still sends the replace line, which leaves the peer in place with no allowed
  // IPs.
  ASSERT_TRUE(RemoveAllowedIP(wg_.device(), site.public_key, {}));
  EXPECT_THAT(wg_.Peers()[site.public_key].allowed_ips, IsEmpty());

  ASSERT_TRUE(UpdatePersistentKeepalive(wg_.device(), site.public_key, 0));
  EXPECT_EQ(wg_.Peers()[site.public_key].keepalive, 0);
  ASSERT_TRUE(UpdatePersistentKeepalive(wg_.device(), site.public_key, 25));
  EXPECT_EQ(wg_.Peers()[site.public_key].keepalive, 25);

  ASSERT_TRUE(RemovePeer(wg_.device(), site.public_key));
  EXPECT_THAT(wg_.Peers(), IsEmpty());
}

// The first three calls rely on update_only and the removal on the device ignoring an unknown key.
// The empty peer list shows that no peer was created along the way.
TEST_F(ConfigurePeerTest, UpdatesForAnUnknownKeyChangeNothing) {
  const std::string stranger = testing::NewSiteKey();
  EXPECT_TRUE(AddAllowedIP(wg_.device(), stranger, "10.9.0.0/16"));
  EXPECT_TRUE(RemoveAllowedIP(wg_.device(), stranger, {"10.9.0.0/16"}));
  EXPECT_TRUE(UpdatePersistentKeepalive(wg_.device(), stranger, 5));
  EXPECT_TRUE(RemovePeer(wg_.device(), stranger));
  EXPECT_THAT(wg_.Peers(), IsEmpty());
}

// These values hold no line break, so they pass the local check and are turned down by the device:
// an address without a prefix length, a word, and a negative interval. Each error must start with
// its own step's prefix.
TEST_F(ConfigurePeerTest, RejectedUpdatesNameTheirStep) {
  SiteConfig site = Site();
  ASSERT_TRUE(ConfigurePeer(wg_.device(), site, key_, false, 5, {}));
  auto added = AddAllowedIP(wg_.device(), site.public_key, "10.9.0.0");
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().What(), "failed to add allowed IP to WireGuard peer: invalid value for allowed_ip");
  auto kept = RemoveAllowedIP(wg_.device(), site.public_key, {"bad"});
  ASSERT_FALSE(kept);
  EXPECT_THAT(kept.error().What(), ::testing::StartsWith("failed to remove allowed IP from WireGuard peer: "));
  auto keepalive = UpdatePersistentKeepalive(wg_.device(), site.public_key, -1);
  ASSERT_FALSE(keepalive);
  EXPECT_THAT(keepalive.error().What(),
              ::testing::StartsWith("failed to update persistent keepalive for WireGuard peer: "));
}

// The exact comparison pins the missing line feed at the end, and IpcSet then shows that the
// device accepts a text ending that way. The peer has to exist first, because update_only would
// otherwise make the switch do nothing.
TEST_F(ConfigurePeerTest, PathSwitchTextsEndWithoutALineFeedAndApply) {
  SiteConfig site = Site();
  site.endpoint = "192.0.2.9";
  ASSERT_TRUE(ConfigurePeer(wg_.device(), site, key_, false, 5, {}));
  auto hex = internal::util::FixKey(site.public_key);
  ASSERT_TRUE(hex);

  auto relay = RelayEndpointConfig(site.public_key, "2001:db8::7", 21820);
  ASSERT_TRUE(relay);
  EXPECT_EQ(*relay, "public_key=" + *hex + "\nupdate_only=true\nendpoint=[2001:db8::7]:21820");
  ASSERT_TRUE(wg_.device().IpcSet(*relay));
  EXPECT_EQ(wg_.Peers()[site.public_key].endpoint, "[2001:db8::7]:21820");

  // IPv4 gets no brackets. This text is only compared, so the peer is still on the IPv6 relay when
  // the next switch is applied.
  auto relay4 = RelayEndpointConfig(site.public_key, "192.0.2.50", 21820);
  ASSERT_TRUE(relay4);
  EXPECT_EQ(*relay4, "public_key=" + *hex + "\nupdate_only=true\nendpoint=192.0.2.50:21820");

  auto direct = EndpointConfig(site.public_key, "192.168.7.3:51820");
  ASSERT_TRUE(direct);
  EXPECT_EQ(*direct, "public_key=" + *hex + "\nupdate_only=true\nendpoint=192.168.7.3:51820");
  ASSERT_TRUE(wg_.device().IpcSet(*direct));
  EXPECT_EQ(wg_.Peers()[site.public_key].endpoint, "192.168.7.3:51820");
}

}  // namespace
}  // namespace korvel::engine::peers
