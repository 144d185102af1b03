#include "engine/client/tunnel_endpoints.h"

#include <random>

#include <gtest/gtest.h>

#include "engine/internal/network/route_guard.h"

namespace korvel::engine::client {
namespace {

using netstack::Address;
using netstack::Prefix;

// Against the plain scan on random endpoints and prefixes from one small
// space of IPv4, IPv6 and IPv4-mapped addresses: the index names the
// endpoint the scan names first, judging mapped ones as the IPv4 they carry.
TEST(TunnelEndpointsTest, FirstHeldByAgreesWithTheScan) {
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
  const TunnelEndpoints index(endpoints);
  for (int round = 0; round < 2000; ++round) {
    const Address at = address();
    const Prefix prefix{at, std::uniform_int_distribution<int>(at.BitLen() - 12, at.BitLen())(random)};
    const Prefix unmapped = internal::network::Unmapped(prefix);
    std::optional<Address> first;
    for (const Address& endpoint : endpoints) {
      if (unmapped.Contains(endpoint.Unmap())) {
        first = endpoint.Unmap();
        break;
      }
    }
    EXPECT_EQ(index.FirstHeldBy(prefix), first) << prefix.ToString();
  }
  EXPECT_FALSE(index.FirstHeldBy(Prefix{}).has_value()) << "a prefix that does not parse holds nothing";
}

}  // namespace
}  // namespace korvel::engine::client
