// The peer, data, sync and exit-node messages' values before they reach the
// services, and the merge and difference rules the handlers apply.
#include "engine/client/control_data.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvel::engine::client {
namespace {

using json::OrderedJson;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kPeerKey = "mHmAAq1ksbtYMiq6sF3WrYs9XA1AS3yQnVJdbqkUrUk=";

// A site that passes the checks, built anew on each call so that a test may alter its copy. The
// endpoint's address lies outside remoteSubnets; if the subnet covered it, the route check would
// refuse the site and the tests built on it would fail.
OrderedJson Site() {
  return {{"siteId", 7},
          {"name", "lab"},
          {"endpoint", "198.18.0.2:51830"},
          {"publicKey", kPeerKey},
          {"serverIP", "198.19.5.1"},
          {"remoteSubnets", {"198.19.5.0/24"}},
          {"aliases", {{{"alias", "db.site.test"}, {"aliasAddress", "198.19.5.1"}}}}};
}

// A line feed anywhere a WireGuard text, a route or a record could take it
// refuses the message: no member can smuggle "remove=true" or "private_key=".
TEST(ControlData, LineFeedsNeverPass) {
  // Appended to a value that is otherwise well formed, so the text before the line feed would pass
  // by itself and the refusal must come from looking at the whole string.
  const std::string smuggled = "\nremove=true\nprivate_key=aGVsbG8=";
  // `accepted` builds its own message and reports whether the decoder took it. Only the refusal is
  // tested, not its reason, so a new case must keep the rest of its message valid; otherwise it
  // would pass without testing the line feed.
  struct Case {
    const char* name;
    std::function<bool()> accepted;
  } cases[] = {
      {"add publicKey", [&] { auto s = Site(); s["publicKey"] = std::string(kPeerKey) + smuggled; return DecodePeerAdd(s).has_value(); }},
      {"add endpoint", [&] { auto s = Site(); s["endpoint"] = "198.18.0.2:51830" + smuggled; return DecodePeerAdd(s).has_value(); }},
      {"add allowedIps", [&] { auto s = Site(); s["allowedIps"] = {"198.19.5.0/24" + smuggled}; return DecodePeerAdd(s).has_value(); }},
      {"add chainId", [&] { auto s = Site(); s["chainId"] = "abc" + smuggled; return DecodePeerAdd(s).has_value(); }},
      {"update relayEndpoint", [&] { auto s = Site(); s["relayEndpoint"] = "198.18.0.9" + smuggled; return DecodeSiteUpdate(s).has_value(); }},
      {"update localEndpoints", [&] { auto s = Site(); s["localEndpoints"] = {"10.0.0.1" + smuggled}; return DecodeSiteUpdate(s).has_value(); }},
      {"relay endpoint", [&] { return DecodeRelayPeer(OrderedJson{{"siteId", 7}, {"relayEndpoint", "relay.test" + smuggled}}).has_value(); }},
      {"unrelay endpoint", [&] { return DecodeUnRelayPeer(OrderedJson{{"siteId", 7}, {"endpoint", "198.18.0.2:51830" + smuggled}}).has_value(); }},
      {"data subnet", [&] { return DecodePeerDataAdd(OrderedJson{{"siteId", 7}, {"remoteSubnets", {"10.1.0.0/16" + smuggled}}}).has_value(); }},
      {"data alias", [&] { return DecodePeerDataUpdate(OrderedJson{{"siteId", 7}, {"newAliases", {{{"alias", "a.test" + smuggled}, {"aliasAddress", "10.1.0.1"}}}}}).has_value(); }},
      {"hole punch key", [&] { return DecodeHolePunchSite(OrderedJson{{"siteId", 7}, {"exitNode", {{"publicKey", std::string(kPeerKey) + smuggled}, {"endpoint", "198.18.0.3"}}}}).has_value(); }},
      {"exit node endpoint", [&] { return DecodeExitNode(OrderedJson{{"connect", true}, {"endpoint", "198.18.0.3" + smuggled}, {"publicKey", kPeerKey}, {"serverIP", "198.19.9.1"}, {"tunnelIP", "198.19.110.2"}}).has_value(); }},
      {"exit node tunnelIP", [&] { return DecodeExitNode(OrderedJson{{"connect", true}, {"endpoint", "198.18.0.3"}, {"publicKey", kPeerKey}, {"serverIP", "198.19.9.1"}, {"tunnelIP", "198.19.110.2" + smuggled}}).has_value(); }},
      {"exit node alias update", [&] { return DecodeExitNodeUpdate(OrderedJson{{"newAliases", {"x.test" + smuggled}}}).has_value(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.accepted());
  }
}

TEST(ControlData, SyncDropsOnlyTheBadParts) {
  // Each bad site fails for a different reason. Site 8 has a malformed key and is dropped by the
  // site check; site 9 has well-formed values that clash with each other, as its serverIP is the
  // address of its own endpoint.
  OrderedJson bad_site = Site();
  bad_site["siteId"] = 8;
  bad_site["publicKey"] = "not a key";
  OrderedJson looping = Site();
  looping["siteId"] = 9;
  looping["serverIP"] = "198.18.0.2";  // the tunnel's own endpoint
  // The first exit node passes, the second has a space in its host, and the single exitNode has a
  // malformed key.
  OrderedJson data = {{"sites", {Site(), bad_site, looping}},
                      {"exitNodes",
                       {{{"endpoint", "198.18.0.3"}, {"publicKey", kPeerKey}, {"siteIds", {7}}},
                        {{"endpoint", "bad host"}, {"publicKey", kPeerKey}}}},
                      {"exitNode", {{"connect", true}, {"endpoint", "198.18.0.3"}, {"publicKey", "short"}}}};
  auto sync = DecodeSyncData(data);
  ASSERT_TRUE(sync) << sync.error().What();
  ASSERT_EQ(sync->Sites.size(), 1u);
  EXPECT_EQ(sync->Sites[0].site.site_id, 7);
  // The flag has to survive decoding as a list item, since MergeSite relies on it.
  EXPECT_TRUE(sync->Sites[0].has_remote_subnets);
  ASSERT_EQ(sync->ExitNodes.size(), 1u);
  EXPECT_EQ(sync->ExitNodes[0].SiteIds, std::vector<int64_t>{7});
  EXPECT_FALSE(sync->ExitNode);
}

TEST(ControlData, DecodedForms) {
  // Without a port the endpoint gets the default one, and the chain id is read from the same
  // object.
  auto unrelay = DecodeUnRelayPeer(OrderedJson{{"siteId", 7}, {"endpoint", "198.18.0.2"}, {"chainId", "c1"}});
  ASSERT_TRUE(unrelay) << unrelay.error().What();
  EXPECT_EQ(unrelay->data.endpoint, "198.18.0.2:51820");
  EXPECT_EQ(unrelay->chain_id, "c1");

  auto removal = DecodePeerDataRemove(OrderedJson{{"siteId", 7}, {"aliases", {{{"alias", "db.site.test"}}}}});
  ASSERT_TRUE(removal) << removal.error().What();  // removal goes by name: no address needed
  // The same alias that a removal accepts is refused here, because CheckAliases is called with
  // need_address set.
  EXPECT_FALSE(DecodePeerDataAdd(OrderedJson{{"siteId", 7}, {"aliases", {{{"alias", "db.site.test"}}}}}));

  // A subnet that may not be routed is left out, the rest stays.
  auto added = DecodePeerDataAdd(OrderedJson{{"siteId", 7}, {"remoteSubnets", {"127.0.0.0/8", "10.2.0.0/16"}}});
  ASSERT_TRUE(added);
  EXPECT_THAT(added->remote_subnets, ElementsAre("10.2.0.0/16"));

  // A string where siteId needs a number is a decoding error, raised before any check runs.
  EXPECT_FALSE(DecodeSiteUpdate(OrderedJson{{"siteId", "seven"}}));
  auto cancel = DecodeCancelChain(OrderedJson{{"chainId", "abc"}});
  ASSERT_TRUE(cancel);
  EXPECT_EQ(*cancel, "abc");
}

// A present list counts, even empty; an absent or null one keeps the stored.
TEST(ControlData, MergeAndChange) {
  // The stored site comes from the same decoder as the updates, and `site` refers into `stored`,
  // which lives to the end of the test.
  auto stored = DecodeSiteUpdate(Site());
  ASSERT_TRUE(stored);
  const peers::SiteConfig& site = stored->site;
  struct Case {
    const char* name;
    OrderedJson update;
    bool changed;
    std::vector<std::string> subnets;
  } cases[] = {
      {"only id and name", {{"siteId", 7}, {"name", "other"}}, false, {"198.19.5.0/24"}},
      {"same subnets", {{"siteId", 7}, {"remoteSubnets", {"198.19.5.0/24"}}}, false, {"198.19.5.0/24"}},
      {"null subnets", {{"siteId", 7}, {"remoteSubnets", nullptr}}, false, {"198.19.5.0/24"}},
      {"empty subnets", {{"siteId", 7}, {"remoteSubnets", OrderedJson::array()}}, true, {}},
      {"other endpoint", {{"siteId", 7}, {"endpoint", "198.18.0.4:51830"}}, true, {"198.19.5.0/24"}},
      {"empty key is never applied", {{"siteId", 7}, {"publicKey", ""}}, false, {"198.19.5.0/24"}},
      {"aliases reordered",
       {{"siteId", 7}, {"aliases", {{{"alias", "db.site.test"}, {"aliasAddress", "198.19.5.1"}}}}},
       false,
       {"198.19.5.0/24"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto update = DecodeSiteUpdate(c.update);
    // Updates with just an id and one member must decode, so the checks have to let missing
    // members through.
    ASSERT_TRUE(update) << update.error().What();
    EXPECT_EQ(SiteChanged(site, *update), c.changed);
    peers::SiteConfig merged = MergeSite(site, *update);
    EXPECT_EQ(merged.remote_subnets, c.subnets);
    // Holds for the first case too, which sends the name "other": MergeSite does not take names
    // from an update, and SiteChanged does not look at them.
    EXPECT_EQ(merged.name, "lab");
    EXPECT_EQ(merged.public_key, kPeerKey);
  }
}

TEST(ControlData, DifferencesWithoutDuplicates) {
  using V = std::vector<std::string>;
  // "b" is left out because of the second list, the later "a" because it is already in the result.
  EXPECT_EQ(Difference(V{"a", "b", "a", "c"}, V{"b"}), (V{"a", "c"}));
  EXPECT_THAT(Difference(V{"a"}, V{"a"}), IsEmpty());

  using peers::Alias;
  // An entry in both lists stays; a changed address is a removal then an add.
  AliasChange same = DiffAliases({{"a", "1.1.1.1"}}, {{"a", "1.1.1.1"}});
  EXPECT_THAT(same.remove_names, IsEmpty());
  EXPECT_THAT(same.add, IsEmpty());
  AliasChange moved = DiffAliases({{"a", "1.1.1.1"}}, {{"a", "2.2.2.2"}, {"b", "3.3.3.3"}, {"b", "3.3.3.3"}});
  EXPECT_THAT(moved.remove_names, ElementsAre("a"));
  EXPECT_THAT(moved.add, ElementsAre(Alias{"a", "2.2.2.2"}, Alias{"b", "3.3.3.3"}));
  // Removal goes by name: an address of that name that stays is added again.
  AliasChange narrowed = DiffAliases({{"a", "1.1.1.1"}, {"a", "2.2.2.2"}}, {{"a", "1.1.1.1"}});
  EXPECT_THAT(narrowed.remove_names, ElementsAre("a"));
  EXPECT_THAT(narrowed.add, ElementsAre(Alias{"a", "1.1.1.1"}));
}

}  // namespace
}  // namespace korvel::engine::client
