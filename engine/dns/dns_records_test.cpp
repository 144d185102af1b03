/*
 * Drives DNSRecordStore through its public calls and checks what exact, wildcard and reverse
 * lookups return after sites add and remove claims. Each test builds its own store, so no state
 * passes between them, but inside a test the order of calls matters because later checks rest on
 * earlier claims. Addresses go in as 4 bytes or in the mapped 16-byte form and come back through
 * AddressText, which lets the tests compare plain strings.
 */
#include "engine/dns/dns_records.h"

#include <gtest/gtest.h>

#include "engine/dns/dns_test_support.h"
#include "lib/netstack/address.h"

namespace korvel::engine::dns {
namespace {

using testing::V4;

// The 16-byte form callers pass for addresses parsed from text.
IPBytes Mapped(const char* text) {
  IPBytes b(10, 0);
  b.push_back(0xff);
  b.push_back(0xff);
  auto v4 = V4(text);
  b.insert(b.end(), v4.begin(), v4.end());
  return b;
}
// V4 returns the bytes of whichever family the text has, so the same helper yields 16 bytes here.
IPBytes V6(const char* text) { return V4(text); }

// An unknown name and a known name without addresses both come out as an empty vector. Tests that
// must tell them apart look at the optional itself.
std::vector<std::string> Texts(const std::optional<std::vector<IPBytes>>& list) {
  std::vector<std::string> out;
  if (list) {
    for (const auto& ip : *list) out.push_back(AddressText(ip));
  }
  return out;
}

using Strings = std::vector<std::string>;

TEST(DNSRecordStoreTest, ExactNameLookupsAndReverseEntry) {
  DNSRecordStore store;
  // The name is added in mixed case without a final dot, then looked up in lower case, with the
  // dot and partly in capitals. All of these must reach the same entry.
  ASSERT_TRUE(store.AddRecord("Host.Corp.Example", Mapped("10.0.0.5"), 7));
  EXPECT_EQ(Texts(store.GetRecords("host.corp.example", kTypeA)), Strings{"10.0.0.5"});
  auto v6 = store.GetRecords("host.corp.example.", kTypeAAAA);
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->empty());
  EXPECT_EQ(store.GetSiteIdForDomain("HOST.corp.example"), 7);
  EXPECT_EQ(store.GetPTRRecord("5.0.0.10.in-addr.arpa"), "host.corp.example.");
  EXPECT_FALSE(store.GetRecords("other.corp.example", kTypeA));
  EXPECT_FALSE(store.GetSiteIdForDomain("other.corp.example"));
  // The address keeps the form it was given in.
  EXPECT_EQ(store.GetRecords("host.corp.example", kTypeA)->front().size(), 16u);
}

TEST(DNSRecordStoreTest, SharedClaimsAreRemovedPerSite) {
  DNSRecordStore store;
  ASSERT_TRUE(store.AddRecord("app.corp", V4("10.0.0.9"), 3));
  ASSERT_TRUE(store.AddRecord("app.corp", Mapped("10.0.0.9"), 5));
  EXPECT_EQ(Texts(store.GetRecords("app.corp", kTypeA)), Strings{"10.0.0.9"});

  // Removing a claim that was never made must leave the claims of sites 3 and 5 alone.
  store.RemoveRecordForSite("app.corp", V4("10.0.0.9"), 9);  // never claimed it
  store.RemoveRecordForSite("app.corp", V4("10.0.0.9"), 3);
  EXPECT_EQ(Texts(store.GetRecords("app.corp", kTypeA)), Strings{"10.0.0.9"});
  // Site 5 still claims the address, so the reverse entry has to outlive site 3's removal.
  EXPECT_EQ(store.GetPTRRecord("9.0.0.10.in-addr.arpa"), "app.corp.");
  store.RemoveRecordForSite("app.corp", V4("10.0.0.9"), 5);
  EXPECT_FALSE(store.GetRecords("app.corp", kTypeA));
  EXPECT_FALSE(store.GetPTRRecord("9.0.0.10.in-addr.arpa"));

  ASSERT_TRUE(store.AddRecord("app.corp", V4("10.0.0.9"), 3));
  ASSERT_TRUE(store.AddRecord("app.corp", V4("10.0.0.9"), 5));
  store.RemoveRecord("app.corp", V4("10.0.0.9"));  // whoever claims it
  EXPECT_FALSE(store.GetRecords("app.corp", kTypeA));
  EXPECT_FALSE(store.GetSiteIdForDomain("app.corp"));
}

TEST(DNSRecordStoreTest, SiteIdFollowsTheRemainingOwners) {
  DNSRecordStore store;
  ASSERT_TRUE(store.AddRecord("db.corp", V4("10.0.0.1"), 3));
  ASSERT_TRUE(store.AddRecord("db.corp", V4("10.0.0.1"), 5));
  // The claimants now stand in the order 3, 5, 8. Each removal below takes away the front of that
  // list, so the id moves from 3 to 5 and then to 8.
  ASSERT_TRUE(store.AddRecord("db.corp", V4("10.0.0.2"), 8));
  EXPECT_EQ(store.GetSiteIdForDomain("db.corp"), 3);
  store.RemoveRecordForSite("db.corp", V4("10.0.0.1"), 3);
  EXPECT_EQ(store.GetSiteIdForDomain("db.corp"), 5);
  // Taking the address away from every owner leaves the one site of the other address.
  store.RemoveRecord("db.corp", V4("10.0.0.1"));
  EXPECT_EQ(store.GetSiteIdForDomain("db.corp"), 8);
  // The exit node's site id 0 is an id like any other.
  ASSERT_TRUE(store.AddRecord("exit.corp", V4("10.0.0.3"), 0));
  // Comparing the optional with 0 also proves that it holds a value, since nullopt is not equal to
  // 0.
  EXPECT_EQ(store.GetSiteIdForDomain("exit.corp"), 0);
}

TEST(DNSRecordStoreTest, ReverseEntryFallsBackToASurvivingName) {
  DNSRecordStore store;
  ASSERT_TRUE(store.AddRecord("first.corp", V4("10.0.0.7"), 1));
  ASSERT_TRUE(store.AddRecord("second.corp", V4("10.0.0.7"), 2));
  EXPECT_EQ(store.GetPTRRecord("7.0.0.10.in-addr.arpa"), "second.corp.");
  // Adding an address the name already holds does not take the reverse entry back.
  ASSERT_TRUE(store.AddRecord("first.corp", Mapped("10.0.0.7"), 1));
  EXPECT_EQ(store.GetPTRRecord("7.0.0.10.in-addr.arpa"), "second.corp.");
  store.RemoveRecord("second.corp", V4("10.0.0.7"));
  EXPECT_EQ(store.GetPTRRecord("7.0.0.10.in-addr.arpa"), "first.corp.");
  store.RemoveRecordForSite("first.corp", V4("10.0.0.7"), 1);
  EXPECT_FALSE(store.GetPTRRecord("7.0.0.10.in-addr.arpa"));
}

TEST(DNSRecordStoreTest, WildcardPatterns) {
  DNSRecordStore store;
  ASSERT_TRUE(store.AddRecord("*.corp.example", V4("10.1.1.1"), 4));
  EXPECT_EQ(Texts(store.GetRecords("a.corp.example", kTypeA)), Strings{"10.1.1.1"});
  // The star spans dots, so it may stand for several labels, here "x.y".
  EXPECT_EQ(Texts(store.GetRecords("x.y.corp.example", kTypeA)), Strings{"10.1.1.1"});
  // The pattern's dot after the star must be matched too, and the bare domain has none in front of
  // it.
  EXPECT_FALSE(store.GetRecords("corp.example", kTypeA));
  EXPECT_FALSE(store.GetPTRRecord("1.1.1.10.in-addr.arpa"));
  EXPECT_EQ(store.GetSiteIdForDomain("a.corp.example"), 4);

  // Two matching patterns carrying the same address give it twice.
  ASSERT_TRUE(store.AddRecord("*.example", V4("10.2.2.2"), 4));
  ASSERT_TRUE(store.AddRecord("a.*", V4("10.2.2.2"), 4));
  // "*.example" and "a.*" both match this name while "*.corp.example" does not, which makes two
  // copies.
  auto both = Texts(store.GetRecords("a.example", kTypeA));
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (Strings{"10.2.2.2", "10.2.2.2"}));

  // An exact entry shadows every pattern, also for the family it lacks.
  ASSERT_TRUE(store.AddRecord("a.corp.example", V6("fd00::1"), 6));
  auto shadowed = store.GetRecords("a.corp.example", kTypeA);
  ASSERT_TRUE(shadowed);
  EXPECT_TRUE(shadowed->empty());
  EXPECT_EQ(store.GetSiteIdForDomain("a.corp.example"), 6);
  // A reverse IPv6 name lists the hex digits last to first: it starts with the 1 of "::1" and ends
  // with the "fd" of the prefix turned round.
  EXPECT_EQ(store.GetPTRRecord("1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.d.f.ip6.arpa"),
            "a.corp.example.");
}

TEST(DNSRecordStoreTest, BothFormsOfAnIPv4AddressAreOneAddress) {
  DNSRecordStore store;
  ASSERT_TRUE(store.AddRecord("h.corp", V4("10.0.0.1"), 1));
  ASSERT_TRUE(store.AddRecord("h.corp", Mapped("10.0.0.1"), 2));
  EXPECT_EQ(store.GetRecords("h.corp", kTypeA)->size(), 1u);
  // The claim was made with 4 bytes and is withdrawn with 16. The address stays because site 2
  // still holds it.
  store.RemoveRecordForSite("h.corp", Mapped("10.0.0.1"), 1);
  EXPECT_EQ(store.GetRecords("h.corp", kTypeA)->size(), 1u);
  store.RemoveRecordForSite("h.corp", V4("10.0.0.1"), 2);
  EXPECT_FALSE(store.GetRecords("h.corp", kTypeA));
}

TEST(DNSRecordStoreTest, InvalidAddressesAreRefused) {
  DNSRecordStore store;
  auto five = store.AddRecord("h.corp", IPBytes{10, 0, 0, 1, 2}, 1);
  ASSERT_FALSE(five);
  // The five bytes 10, 0, 0, 1, 2 appear as the hex pairs 0a 00 00 01 02 after the question mark.
  EXPECT_EQ(five.error().What(), "invalid IP address: ?0a00000102");
  auto empty = store.AddRecord("h.corp", IPBytes{}, 1);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().What(), "invalid IP address: <nil>");
  EXPECT_FALSE(store.GetRecords("h.corp", kTypeA));
  EXPECT_FALSE(store.GetSiteIdForDomain("h.corp"));
}

}  // namespace
}  // namespace korvel::engine::dns
