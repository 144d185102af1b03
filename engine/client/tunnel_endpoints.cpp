#include "engine/client/tunnel_endpoints.h"

#include <algorithm>

#include "engine/internal/network/route_guard.h"

namespace korvel::engine::client {

TunnelEndpoints::TunnelEndpoints(std::vector<netstack::Address> addresses) : named_(std::move(addresses)) {
  // An IPv4-mapped endpoint is the IPv4 address it carries, for the kernel too.
  for (netstack::Address& address : named_) address = address.Unmap();
  sorted_.reserve(named_.size());
  for (size_t i = 0; i < named_.size(); ++i) sorted_.emplace_back(named_[i], i);
  std::sort(sorted_.begin(), sorted_.end());
  const size_t n = sorted_.size();
  lowest_.resize(2 * n);
  for (size_t i = 0; i < n; ++i) lowest_[n + i] = sorted_[i].second;
  for (size_t i = n; i-- > 1;) lowest_[i] = std::min(lowest_[2 * i], lowest_[2 * i + 1]);
}

std::optional<netstack::Address> TunnelEndpoints::FirstHeldBy(const netstack::Prefix& given) const {
  if (!given.IsValid()) return std::nullopt;
  const netstack::Prefix prefix = internal::network::Unmapped(given);
  // Addresses order by family, then bytes, so those a prefix holds are one
  // run of the sorted list, starting at its first address.
  const netstack::Address first = prefix.Masked().address();
  const auto begin = std::lower_bound(sorted_.begin(), sorted_.end(), first,
                                      [](const auto& entry, const netstack::Address& a) { return entry.first < a; });
  const auto end =
      std::partition_point(begin, sorted_.end(), [&](const auto& entry) { return prefix.Contains(entry.first); });
  if (begin == end) return std::nullopt;
  const size_t n = sorted_.size();
  size_t lo = static_cast<size_t>(begin - sorted_.begin()) + n;
  size_t hi = static_cast<size_t>(end - sorted_.begin()) + n;
  size_t least = named_.size();
  for (; lo < hi; lo /= 2, hi /= 2) {
    if (lo & 1) least = std::min(least, lowest_[lo++]);
    if (hi & 1) least = std::min(least, lowest_[--hi]);
  }
  return named_[least];
}

}  // namespace korvel::engine::client
