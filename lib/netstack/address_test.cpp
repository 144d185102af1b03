/*
 * Checks address and prefix parsing, printing and masking on literal examples, including the edges
 * of the prefix length. Expected values are mostly compared as text, so ToString is tested along
 * with the function under test.
 */
#include "lib/netstack/address.h"

#include <gtest/gtest.h>

namespace korvel::netstack {
namespace {

TEST(AddressTest, ParsesAndPrintsLiterals) {
  struct Case {
    std::string text;
    bool ok;
    std::string printed;
  };
  // "fd00:0::1" comes back as "fd00::1": the text is rebuilt from the bytes, not kept. For refused
  // rows the printed column is not read.
  for (const auto& c : std::vector<Case>{{"10.0.0.1", true, "10.0.0.1"},
                                         {"fd00:0::1", true, "fd00::1"},
                                         {"::ffff:1.2.3.4", true, "::ffff:1.2.3.4"},
                                         {"10.0.0", false, ""},
                                         {" 10.0.0.1", false, ""},
                                         {"abc", false, ""},
                                         {"", false, ""}}) {
    auto a = Address::Parse(c.text);
    EXPECT_EQ(a.has_value(), c.ok) << c.text;
    if (a) {
      EXPECT_EQ(a->ToString(), c.printed);
    }
  }
  EXPECT_EQ(Address::Parse("abc").error().What(), "unable to parse IP address \"abc\"");
}

TEST(AddressTest, UnmapsOnlyMappedAddresses) {
  EXPECT_EQ(Address::Parse("::ffff:1.2.3.4")->Unmap(), *Address::Parse("1.2.3.4"));
  EXPECT_TRUE(Address::Parse("::ffff:1.2.3.4")->Is4In6());
  EXPECT_EQ(Address::Parse("fd00::1")->Unmap(), *Address::Parse("fd00::1"));
  // The two differ by family although they carry the same IPv4 bytes, so callers that want them
  // equal must call Unmap first.
  EXPECT_NE(*Address::Parse("::ffff:1.2.3.4"), *Address::Parse("1.2.3.4"));
}

TEST(PrefixTest, ParsesMasksAndContains) {
  auto p = Prefix::Parse("10.1.2.3/24");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->address().ToString(), "10.1.2.3");
  EXPECT_EQ(p->Masked().ToString(), "10.1.2.0/24");
  EXPECT_EQ(p->Mask().ToString(), "255.255.255.0");
  EXPECT_TRUE(p->Contains(*Address::Parse("10.1.2.200")));
  EXPECT_FALSE(p->Contains(*Address::Parse("10.1.3.1")));
  // Lengths 0 and 32 are the ends of the IPv4 range, where every mask byte is 0x00 or 0xff; /13
  // below ends inside a byte.
  EXPECT_EQ(Prefix::Parse("0.0.0.0/0")->Mask().ToString(), "0.0.0.0");
  EXPECT_EQ(Prefix::Parse("1.2.3.4/32")->Mask().ToString(), "255.255.255.255");
  EXPECT_EQ(Prefix::Parse("10.0.0.0/13")->Mask().ToString(), "255.248.0.0");
  EXPECT_EQ(Prefix::Parse("fd00::1/64")->Mask().ToString(), "ffff:ffff:ffff:ffff::");
  EXPECT_TRUE(Prefix::Parse("0.0.0.0/0")->Contains(*Address::Parse("198.18.0.1")));
  EXPECT_FALSE(Prefix::Parse("0.0.0.0/0")->Contains(*Address::Parse("fd00::1")));
  // In order: no slash, too long for IPv4, a sign, an empty length, a leading zero, too long for
  // IPv6, a bad address, and trailing text.
  for (const char* bad : {"10.0.0.1", "10.0.0.1/33", "10.0.0.1/-1", "10.0.0.1/", "10.0.0.1/08",
                          "fd00::/129", "x/8", "10.0.0.1/8x"}) {
    EXPECT_FALSE(Prefix::Parse(bad)) << bad;
  }
}

TEST(FullAddressTest, BracketsIPv6) {
  // The leading 1 is the NIC, which does not show in the text.
  EXPECT_EQ((FullAddress{1, *Address::Parse("10.0.0.2"), 53}).ToString(), "10.0.0.2:53");
  EXPECT_EQ((FullAddress{1, *Address::Parse("fd00::2"), 53}).ToString(), "[fd00::2]:53");
}

}  // namespace
}  // namespace korvel::netstack
