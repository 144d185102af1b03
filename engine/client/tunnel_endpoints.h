// The UDP endpoints the tunnel itself sends to, as one message names them,
// sorted so that a route is judged against all of them in O(log n): a connect
// of thousands of sites checks every site's routes against every endpoint.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "lib/netstack/address.h"

namespace korvel::engine::client {

class TunnelEndpoints {
 public:
  TunnelEndpoints() = default;
  explicit TunnelEndpoints(std::vector<netstack::Address> addresses);

  // Of the addresses the prefix holds, the one named first, as a scan of the
  // list in its order would find it. IPv4-mapped addresses and prefixes are
  // judged, and the address returned, as the IPv4 they carry.
  std::optional<netstack::Address> FirstHeldBy(const netstack::Prefix& prefix) const;

 private:
  std::vector<netstack::Address> named_;                      // in the order given
  std::vector<std::pair<netstack::Address, size_t>> sorted_;  // each with its index in named_
  std::vector<size_t> lowest_;  // a segment tree: the least index over ranges of sorted_
};

}  // namespace korvel::engine::client
