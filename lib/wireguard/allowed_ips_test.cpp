/*
 * Tests the table against fixed examples, the repeat cache against the table, and the table
 * against a plain list under random operations. Owners are ints from 1 up, because 0 is int's
 * default value and so means that no prefix matched. The random test applies each change to table
 * and list alike, compares lookups along the way, and at the end compares the prefixes listed for
 * each owner.
 */
#include "lib/wireguard/allowed_ips.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace korvel::wireguard {
namespace {

// Dereferences the parse result unchecked, so callers must pass a valid text.
IpPrefix Prefix(std::string_view text) { return *IpPrefix::Parse(text); }
IpAddress Ip(std::string_view text) { return *IpAddress::Parse(text); }

TEST(AllowedIpsTest, LongestPrefixWinsPerFamily) {
  AllowedIps<int> table;
  table.Insert(Prefix("10.0.0.0/8"), 1);
  table.Insert(Prefix("10.1.0.0/16"), 2);
  table.Insert(Prefix("10.1.2.3/32"), 3);
  table.Insert(Prefix("0.0.0.0/0"), 4);
  table.Insert(Prefix("fd00::/8"), 5);
  table.Insert(Prefix("fd00::1/128"), 6);
  EXPECT_EQ(table.Lookup(Ip("10.9.9.9")), 1);
  EXPECT_EQ(table.Lookup(Ip("10.1.9.9")), 2);
  EXPECT_EQ(table.Lookup(Ip("10.1.2.3")), 3);
  EXPECT_EQ(table.Lookup(Ip("192.0.2.1")), 4);
  EXPECT_EQ(table.Lookup(Ip("fd00::2")), 5);
  EXPECT_EQ(table.Lookup(Ip("fd00::1")), 6);
  EXPECT_EQ(table.Lookup(Ip("2001:db8::1")), 0) << "the IPv4 default route does not cover IPv6";
  EXPECT_EQ(table.Lookup(Ip("::ffff:10.1.2.3")), 0) << "a mapped address is IPv6";
}

TEST(AllowedIpsTest, HostBitsAreMaskedAndOwnersMove) {
  AllowedIps<int> table;
  table.Insert(Prefix("10.1.2.3/16"), 1);
  EXPECT_EQ(table.EntriesFor(1), std::vector<IpPrefix>{Prefix("10.1.0.0/16")});
  // The insert finds owner 1 on the node and takes the prefix out of that owner's set as well.
  // Without this, EntriesFor(1) would still list it.
  table.Insert(Prefix("10.1.0.0/16"), 2);
  EXPECT_TRUE(table.EntriesFor(1).empty());
  EXPECT_FALSE(table.Remove(Prefix("10.1.0.0/16"), 1)) << "only the owner removes";
  EXPECT_TRUE(table.Remove(Prefix("10.1.0.0/16"), 2));
  EXPECT_EQ(table.Lookup(Ip("10.1.0.1")), 0);
}

// Repeats are answered from memory, and only a true repeat: an IPv4 address
// whose bytes begin the last IPv6 one is another address.
TEST(AllowedIpsTest, RepeatLookupAnswersAsTheTable) {
  AllowedIps<int> table;
  table.Insert(Prefix("10.1.0.0/16"), 1);
  table.Insert(Prefix("a01::/16"), 2);
  table.Insert(Prefix("10.2.0.0/16"), 3);
  RepeatLookup<int> lookup(table);
  for (std::string_view text : {"10.1.2.3", "10.1.2.3", "a01:203::", "10.1.2.3", "10.2.2.3", "10.2.2.3", "192.0.2.1",
                                "a01:203::", "a01:203::"}) {
    const IpAddress address = Ip(text);
    EXPECT_EQ(lookup(address.Bytes()), table.Lookup(address)) << text;
  }
}

// A naive model: a list of (masked prefix, owner), longest match by scan.
TEST(AllowedIpsTest, MatchesNaiveModelOnRandomInput) {
  // The fixed seed gives the same sequence in each run, so the step number in a failure message
  // can be reproduced.
  std::mt19937 random(11);
  for (bool v6 : {false, true}) {
    AllowedIps<int> table;
    std::vector<std::pair<IpPrefix, int>> model;
    const auto random_address = [&] {
      std::array<uint8_t, 16> bytes{};
      // Few distinct leading bytes so that prefixes overlap often.
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i < 2 ? random() % 4 : random());
      return v6 ? IpAddress::V6(bytes) : IpAddress::V4(std::span<const uint8_t, 4>(bytes.data(), 4));
    };
    const int max_bits = v6 ? 128 : 32;
    for (int step = 0; step < 3000; ++step) {
      // Half the steps insert, a tenth remove one prefix, a tenth remove an owner and three tenths
      // look up. While the model is empty, op 5 falls through to the removal by owner.
      const int op = static_cast<int>(random() % 10);
      if (op < 5) {
        // The modulus includes both ends, /0 and the full address length. Masking here gives the
        // model the same form that the table stores, so equal prefixes compare equal.
        const IpPrefix prefix = IpPrefix{random_address(), static_cast<int>(random() % (max_bits + 1))}.Masked();
        const int owner = 1 + static_cast<int>(random() % 8);
        table.Insert(prefix, owner);
        std::erase_if(model, [&](const auto& entry) { return entry.first == prefix; });
        model.emplace_back(prefix, owner);
      } else if (op < 6 && !model.empty()) {
        // A copy, since the erase below moves the model's elements while its predicate still reads
        // entry.
        const auto entry = model[random() % model.size()];
        ASSERT_TRUE(table.Remove(entry.first, entry.second));
        std::erase_if(model, [&](const auto& e) { return e.first == entry.first; });
      } else if (op < 7) {
        const int owner = 1 + static_cast<int>(random() % 8);
        table.RemoveByValue(owner);
        std::erase_if(model, [&](const auto& e) { return e.second == owner; });
      } else {
        const IpAddress address = random_address();
        int expected = 0;
        // Starts below zero so that a matching /0 counts: 0 > -1 holds, while 0 > 0 would lose the
        // default route.
        int best = -1;
        for (const auto& [prefix, owner] : model) {
          if (prefix.Contains(address) && prefix.bits > best) {
            best = prefix.bits;
            expected = owner;
          }
        }
        ASSERT_EQ(table.Lookup(address), expected) << address.ToString() << " step " << step;
      }
    }
    // Checks the per-owner sets, which lookups never read and which could drift from the tries
    // unnoticed.
    for (int owner = 1; owner <= 8; ++owner) {
      auto entries = table.EntriesFor(owner);
      std::vector<IpPrefix> expected;
      for (const auto& [prefix, o] : model) {
        if (o == owner) expected.push_back(prefix);
      }
      std::sort(entries.begin(), entries.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(entries, expected) << "owner " << owner;
    }
  }
}

}  // namespace
}  // namespace korvel::wireguard
