/*
 * Finds the endpoints inside a set of route prefixes by binary search over sorted, unmapped
 * addresses, each paired with its place in the given list, which leads back to the address as
 * given.
 */
#include "engine/client/endpoint_index.h"

#include <algorithm>
#include <array>

namespace korvel::engine::client {

namespace {

const netstack::Prefix kMapped{netstack::Address::V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0}), 96};

bool ReachesMapped(const netstack::Prefix& prefix) {
  if (!prefix.address().Is6()) return false;
  return prefix.bits() <= kMapped.bits() ? prefix.Contains(kMapped.address()) : kMapped.Contains(prefix.address());
}

// The last address of the prefix: its address with every host bit set.
netstack::Address Last(const netstack::Prefix& prefix) {
  const netstack::Address first = prefix.Masked().address();
  std::array<uint8_t, 16> bytes{};
  const auto span = first.Bytes();
  std::copy(span.begin(), span.end(), bytes.begin());
  for (int bit = prefix.bits(); bit < first.BitLen(); ++bit) bytes[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
  return first.Is4() ? netstack::Address::V4({bytes[0], bytes[1], bytes[2], bytes[3]}) : netstack::Address::V6(bytes);
}

}  // namespace

EndpointIndex::EndpointIndex(std::vector<netstack::Address> endpoints) : endpoints_(std::move(endpoints)) {
  sorted_.reserve(endpoints_.size());
  for (size_t i = 0; i < endpoints_.size(); ++i) sorted_.emplace_back(endpoints_[i].Unmap(), i);
  std::sort(sorted_.begin(), sorted_.end());
}

std::vector<netstack::Address> EndpointIndex::Within(const std::vector<netstack::Prefix>& prefixes) const {
  std::vector<size_t> picked;
  for (const netstack::Prefix& prefix : prefixes) {
    // sorted_ holds mapped endpoints as IPv4, where a walk over an IPv6 range would miss them.
    if (!prefix.IsValid() || ReachesMapped(prefix)) return endpoints_;
    const netstack::Address first = prefix.Masked().address();
    const netstack::Address last = Last(prefix);
    // No pair with this address sorts below index 0, so repeated endpoints are all found.
    for (auto it = std::lower_bound(sorted_.begin(), sorted_.end(), std::pair{first, size_t{0}});
         it != sorted_.end() && it->first <= last; ++it) {
      picked.push_back(it->second);
    }
  }
  // Overlapping prefixes pick an endpoint twice; sorting the indexes also restores the given
  // order.
  std::sort(picked.begin(), picked.end());
  picked.erase(std::unique(picked.begin(), picked.end()), picked.end());
  std::vector<netstack::Address> out;
  out.reserve(picked.size());
  for (size_t i : picked) out.push_back(endpoints_[i]);
  return out;
}

}  // namespace korvel::engine::client
