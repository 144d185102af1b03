#include "engine/client/endpoint_index.h"

#include <random>

#include <gtest/gtest.h>

namespace korvel::engine::client {
namespace {

using netstack::Address;
using netstack::Prefix;

// Against the plain scan on random endpoints and prefixes from one small
// space of IPv4, IPv6 and IPv4-mapped addresses: what the index gives holds
// every endpoint inside the prefix, either as given or unmapped, in the
// order given, and nothing outside it unless the prefix reaches into the
// mapped range.
TEST(EndpointIndexTest, WithinAgreesWithTheScan) {
  std::mt19937 random(7);
  auto byte = [&](int most) { return static_cast<uint8_t>(std::uniform_int_distribution<int>(0, most)(random)); };
  auto address = [&] {
    switch (byte(2)) {
      case 0: return Address::V4({10, 0, byte(3), byte(255)});
      case 1: return Address::V6({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, byte(3), byte(255)});
      default: return Address::V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, byte(3), byte(255)});
    }
  };
  std::vector<Address> endpoints;
  for (int i = 0; i < 300; ++i) endpoints.push_back(address());
  const EndpointIndex index(endpoints);
  for (int round = 0; round < 2000; ++round) {
    const Address at = address();
    const Prefix prefix{at, std::uniform_int_distribution<int>(at.BitLen() - 12, at.BitLen())(random)};
    const auto within = index.Within({prefix});
    std::vector<Address> inside;
    for (const Address& endpoint : endpoints) {
      if (prefix.Contains(endpoint) || prefix.Contains(endpoint.Unmap())) inside.push_back(endpoint);
    }
    const bool mapped_range = at.Is4In6();
    if (!mapped_range) {
      EXPECT_EQ(within, inside) << prefix.ToString();
      continue;
    }
    // Everything, in order: a superset the checks may scan.
    EXPECT_EQ(within, endpoints) << prefix.ToString();
  }
  EXPECT_EQ(index.Within({Prefix{}}), endpoints) << "a prefix that does not parse is checked against all";
  EXPECT_TRUE(index.Within({}).empty());
}

}  // namespace
}  // namespace korvel::engine::client
