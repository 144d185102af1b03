// The tunnel endpoints a message names, sorted, so that each of its routes is
// checked against only the endpoints inside it: checking every route of a
// sync against every endpoint of it costs the square of its sites.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "lib/netstack/address.h"

namespace korvel::engine::client {

class EndpointIndex {
 public:
  explicit EndpointIndex(std::vector<netstack::Address> endpoints);

  // The endpoints a route of one of these prefixes may hold, in the order
  // given: every one inside a prefix, compared as IPv4 where either is an
  // IPv4-mapped address, and for a prefix that is not valid or reaches into
  // the IPv4-mapped range all of them. A route check that looks at these
  // finds what it would find among all.
  std::vector<netstack::Address> Within(const std::vector<netstack::Prefix>& prefixes) const;

 private:
  std::vector<netstack::Address> endpoints_;                   // as given
  std::vector<std::pair<netstack::Address, size_t>> sorted_;  // unmapped, with the index into endpoints_
};

}  // namespace korvel::engine::client
