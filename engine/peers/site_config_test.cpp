/*
 * Checks the JSON form of sites and peer messages and the address lists built from a site. Records
 * are decoded from literal text and compared field by field, while encoded ones are compared as
 * whole strings, which also fixes the key order. The failing cases compare the full error text, so
 * a change of wording or key path in the decoder shows up here.
 */
#include "engine/peers/site_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/peers/peer_messages.h"
#include "engine/peers/site_addresses.h"

namespace korvel::engine::peers {
namespace {

using ::testing::ElementsAre;

// Decodes from the root with an empty location, so key paths in errors start at the record's own
// keys. It uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
// value.
SiteConfig Decoded(std::string_view text) {
  auto value = json::Parse(text);
  EXPECT_TRUE(value) << text;
  SiteConfig site;
  auto decoded = DecodeSiteConfig(*value, {}, site);
  EXPECT_TRUE(decoded) << decoded.error().What();
  return site;
}

TEST(SiteConfigJson, DecodesTheControlServersRecord) {
  SiteConfig site = Decoded(R"({"siteId": 12, "name": "hq", "endpoint": "site.example.com:51820",
      "localEndpoints": ["192.168.1.5:51820"], "relayEndpoint": "relay.example.com", "publicKey": "a2V5",
      "serverIP": "100.90.128.12/24", "serverPort": 51821, "remoteSubnets": ["10.1.0.0/16"],
      "allowedIps": ["ignored/32"], "aliases": [{"alias": "db.hq", "aliasAddress": "10.1.0.7"}],
      "activeLocalEndpoint": "never read", "unknown": true})");
  EXPECT_EQ(site.site_id, 12);
  EXPECT_EQ(site.name, "hq");
  EXPECT_EQ(site.endpoint, "site.example.com:51820");
  EXPECT_THAT(site.local_endpoints, ElementsAre("192.168.1.5:51820"));
  EXPECT_EQ(site.relay_endpoint, "relay.example.com");
  EXPECT_EQ(site.public_key, "a2V5");
  EXPECT_EQ(site.server_ip, "100.90.128.12/24");
  EXPECT_EQ(site.server_port, 51821);
  EXPECT_THAT(site.remote_subnets, ElementsAre("10.1.0.0/16"));
  EXPECT_THAT(site.aliases, ElementsAre(Alias{"db.hq", "10.1.0.7"}));
  // The text carries an "activeLocalEndpoint", yet the path stays empty: it is local state and no
  // key of the record fills it.
  EXPECT_EQ(site.path.local(), "");
}

TEST(SiteConfigJson, WrongKindsNameTheKeyPath) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The port case is one number beyond the type, as 70000 exceeds 65535. In the alias case the
  // first item is valid and the second is not, so the zero-based index in the path must be 1.
  const Case cases[] = {
      {R"({"siteId": "12"})", "siteId: expected an integer, found a string"},
      {R"({"serverPort": 70000})", "serverPort: expected an integer from 0 to 65535, found a number out of range"},
      {R"({"aliases": [{"alias": "a"}, {"alias": 5}]})", "aliases[1].alias: expected a string, found a number"},
  };
  for (const Case& c : cases) {
    SiteConfig site;
    auto decoded = DecodeSiteConfig(*json::Parse(c.text), {}, site);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().What(), c.error);
  }
}

TEST(SiteConfigJson, EncodesWithoutEmptyMembersButAlwaysTheSiteId) {
  SiteConfig site;
  // A path is set on purpose: the dump below must still hold nothing but the site id.
  site.path.ToLocal("192.168.1.5:51820");
  EXPECT_EQ(json::Dump(ToJson(site)), R"({"siteId":0})");
  site.site_id = 3;
  site.server_port = 51821;
  // The empty address shows that aliases do not follow the rule of leaving empty members out.
  site.aliases = {{"db", ""}};
  EXPECT_EQ(json::Dump(ToJson(site)), R"({"siteId":3,"serverPort":51821,"aliases":[{"alias":"db","aliasAddress":""}]})");
}

TEST(PeerMessages, DecodeTheDataMessages) {
  UpdatePeerData update;
  ASSERT_TRUE(Decode(*json::Parse(R"({"siteId": 4, "oldRemoteSubnets": ["10.1.0.0/16"], "newRemoteSubnets": null,
      "newAliases": [{"alias": "a", "aliasAddress": "10.1.0.9"}]})"), {}, update));
  EXPECT_EQ(update.site_id, 4);
  EXPECT_THAT(update.old_remote_subnets, ElementsAre("10.1.0.0/16"));
  // A null list decodes as an empty one and is no error.
  EXPECT_TRUE(update.new_remote_subnets.empty());
  EXPECT_THAT(update.new_aliases, ElementsAre(Alias{"a", "10.1.0.9"}));

  RelayPeerData relay;
  ASSERT_TRUE(Decode(*json::Parse(R"({"siteId": 4, "relayEndpoint": "198.18.0.9", "relayPort": 21820})"), {}, relay));
  EXPECT_EQ(relay.relay_endpoint, "198.18.0.9");
  EXPECT_EQ(relay.relay_port, 21820);

  PeerRemove remove;
  // A fraction is refused, not rounded to 1 or 2.
  auto bad = Decode(*json::Parse(R"({"siteId": 1.5})"), {}, remove);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "siteId: expected an integer, found a number with a fraction or an exponent");
}

TEST(SiteAddresses, ServerRouteDestination) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The mapped address is unwrapped and gets /32, while the one with /24 is not masked to its
  // network. Plain IPv6, junk and the empty string come back unchanged.
  const Case cases[] = {
      {"10.0.0.5", "10.0.0.5/32"},      {"::ffff:10.0.0.5", "10.0.0.5/32"}, {"10.0.0.5/24", "10.0.0.5/24"},
      {"fd00::5", "fd00::5"},           {"not-an-ip", "not-an-ip"},         {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeServerRouteDestination(c.in), c.out) << c.in;
}

TEST(SiteAddresses, AllowedIPsAreServerSubnetsThenAliasesUnchecked) {
  SiteConfig site;
  site.server_ip = "100.90.128.4";
  site.remote_subnets = {"10.1.0.0/16", " 10.2.0.0/16"};
  // Alias "a" repeats the server's address and one subnet starts with a space; the expected list
  // keeps both the duplicate and the space.
  site.aliases = {{"a", "100.90.128.4"}, {"b", "10.1.0.7"}};
  EXPECT_THAT(BuildSiteAllowedIPs(site),
              ElementsAre("100.90.128.4/32", "10.1.0.0/16", " 10.2.0.0/16", "100.90.128.4/32", "10.1.0.7/32"));
  site.server_ip = "";
  site.aliases.clear();
  EXPECT_THAT(BuildSiteAllowedIPs(site), ElementsAre("10.1.0.0/16", " 10.2.0.0/16"));
}

}  // namespace
}  // namespace korvel::engine::peers
