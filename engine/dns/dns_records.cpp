/*
 * Keeps DNS names with their IPv4 and IPv6 addresses and the sites that claim them, and answers
 * forward, reverse and site lookups from that. Names are normalized before use and kept apart as
 * exact names and wildcard patterns, with exact names taking precedence in lookups. Changes hold
 * the mutex exclusively and lookups share it. Adding and removing keep the address lists, the
 * owners of each address, the claim order of sites and the reverse index in step, so an edit to
 * one must consider the others.
 */
#include "engine/dns/dns_records.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "engine/dns/names.h"
#include "lib/netstack/address.h"

namespace korvel::engine::dns {
namespace {

enum class Family { kInvalid, kV4, kV6 };

Family Classify(std::span<const uint8_t> ip) {
  if (ip.size() == 4) return Family::kV4;
  if (ip.size() != 16) return Family::kInvalid;
  return netstack::Address::FromBytes(ip).Is4In6() ? Family::kV4 : Family::kV6;
}

bool SameAddress(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return netstack::Address::FromBytes(a).Unmap() == netstack::Address::FromBytes(b).Unmap();
}

bool Contains(const std::vector<IPBytes>& list, std::span<const uint8_t> ip) {
  return std::any_of(list.begin(), list.end(), [&](const IPBytes& x) { return SameAddress(x, ip); });
}

void Erase(std::vector<std::string>& names, const std::string& name) {
  names.erase(std::remove(names.begin(), names.end(), name), names.end());
}

}  // namespace

// For valid addresses this text is the key of both the owners and the reverse index; unmapping
// gives both byte forms of an IPv4 address one key. Other lengths become hex for error messages:
// bytes 1, 2, 3 give "?010203".
std::string AddressText(std::span<const uint8_t> ip) {
  if (ip.empty()) return "<nil>";
  if (ip.size() != 4 && ip.size() != 16) {
    std::string hex = "?";
    for (uint8_t b : ip) hex += fmt::format("{:02x}", b);
    return hex;
  }
  return netstack::Address::FromBytes(ip).Unmap().ToString();
}

Status DNSRecordStore::AddRecord(std::string_view raw_name, std::span<const uint8_t> ip, int site_id) {
  std::string name = NormalizeName(raw_name);
  const bool exact = !IsWildcardPattern(name);
  Family family = Classify(ip);
  if (family == Family::kInvalid) return Failf("invalid IP address: {}", AddressText(ip));
  std::string text = AddressText(ip);

  std::unique_lock lock(mu_);
  RecordSet& set = (exact ? exact_ : wildcards_)[name];
  // A second site claiming an address already present only becomes an owner.
  set.owners[text].insert(site_id);
  // Claimants stay unique and in order of first claim, because the front one is reported as the
  // name's site.
  if (std::find(set.claimants.begin(), set.claimants.end(), site_id) == set.claimants.end()) {
    set.claimants.push_back(site_id);
  }
  auto& list = family == Family::kV4 ? set.a : set.aaaa;
  // A repeated address stops here, so adding it again does not change which name its reverse
  // lookup returns.
  if (Contains(list, ip)) return {};
  list.emplace_back(ip.begin(), ip.end());
  // Only exact names enter the reverse index. The newest goes last and wins: after a, then b, are
  // added for one address, the lookup gives b, and a again once b is removed.
  if (exact) {
    auto& names = ptr_names_[text];
    Erase(names, name);
    names.push_back(name);
  }
  return {};
}

void DNSRecordStore::RemoveRecord(std::string_view name, std::span<const uint8_t> ip) {
  RemoveLocked(name, ip, std::nullopt);
}

void DNSRecordStore::RemoveRecordForSite(std::string_view name, std::span<const uint8_t> ip, int site_id) {
  RemoveLocked(name, ip, site_id);
}

// Without a site the address goes whoever owns it; with one, it goes only when its last owner
// leaves. If sites 5 and 7 own it, removing it for 5 keeps the address and makes 7 the first
// claimant.
void DNSRecordStore::RemoveLocked(std::string_view raw_name, std::span<const uint8_t> ip,
                                  std::optional<int> site_id) {
  std::string name = NormalizeName(raw_name);
  const bool exact = !IsWildcardPattern(name);
  if (Classify(ip) == Family::kInvalid) return;
  std::string text = AddressText(ip);

  std::unique_lock lock(mu_);
  Entries& entries = exact ? exact_ : wildcards_;
  auto it = entries.find(name);
  if (it == entries.end()) return;
  RecordSet& set = it->second;
  auto owners = set.owners.find(text);
  if (site_id) {
    if (owners == set.owners.end()) return;
    if (owners->second.erase(*site_id) == 0) return;  // not an owner: nothing changes
    if (!owners->second.empty()) {
      RefreshClaimants(set);
      return;
    }
  }
  DropAddressLocked(set, name, exact, ip);
  if (owners != set.owners.end()) set.owners.erase(owners);
  // Must follow the erasure of the owners entry, from which the claimants are recomputed.
  RefreshClaimants(set);
  // Erasing the emptied name makes lookups treat it as unknown, not as known without addresses. It
  // comes last because it invalidates `set`.
  if (set.a.empty() && set.aaaa.empty()) entries.erase(it);
}

// The caller must hold the mutex exclusively and pass a valid address.
void DNSRecordStore::DropAddressLocked(RecordSet& set, const std::string& name, bool exact,
                                       std::span<const uint8_t> ip) {
  auto& list = Classify(ip) == Family::kV4 ? set.a : set.aaaa;
  list.erase(std::remove_if(list.begin(), list.end(), [&](const IPBytes& x) { return SameAddress(x, ip); }),
             list.end());
  if (!exact) return;
  auto names = ptr_names_.find(AddressText(ip));
  if (names == ptr_names_.end()) return;
  Erase(names->second, name);
  if (names->second.empty()) ptr_names_.erase(names);
}

void DNSRecordStore::RefreshClaimants(RecordSet& set) {
  std::erase_if(set.claimants, [&](int site) {
    return std::none_of(set.owners.begin(), set.owners.end(),
                        [&](const auto& entry) { return entry.second.contains(site); });
  });
}

// No value means the name is unknown; an empty list means it is known but has no address of that
// type. Any type other than A reads the IPv6 list.
std::optional<std::vector<IPBytes>> DNSRecordStore::GetRecords(std::string_view raw_name, uint16_t qtype) const {
  std::string name = NormalizeName(raw_name);
  std::shared_lock lock(mu_);
  // An exact name hides matching wildcards even when its list is empty.
  if (auto it = exact_.find(name); it != exact_.end()) {
    return qtype == kTypeA ? it->second.a : it->second.aaaa;
  }
  std::optional<std::vector<IPBytes>> found;
  // Addresses of all matching patterns are joined without removing duplicates.
  for (const auto& [pattern, set] : wildcards_) {
    if (!MatchWildcard(pattern, name)) continue;
    if (!found) found.emplace();
    const auto& list = qtype == kTypeA ? set.a : set.aaaa;
    found->insert(found->end(), list.begin(), list.end());
  }
  return found;
}

std::optional<int> DNSRecordStore::GetSiteIdForDomain(std::string_view raw_name) const {
  std::string name = NormalizeName(raw_name);
  std::shared_lock lock(mu_);
  auto site = [](const RecordSet& set) { return set.claimants.empty() ? 0 : set.claimants.front(); };
  if (auto it = exact_.find(name); it != exact_.end()) return site(it->second);
  // Unlike the address lookup, this stops at the first matching pattern in container order.
  for (const auto& [pattern, set] : wildcards_) {
    if (MatchWildcard(pattern, name)) return site(set);
  }
  return std::nullopt;
}

std::optional<std::string> DNSRecordStore::GetPTRRecord(std::string_view reverse_name) const {
  auto address = ReverseDNSToIP(reverse_name);
  if (!address) return std::nullopt;
  std::string text = address->Unmap().ToString();
  std::shared_lock lock(mu_);
  auto it = ptr_names_.find(text);
  if (it == ptr_names_.end() || it->second.empty()) return std::nullopt;
  return it->second.back();
}

}  // namespace korvel::engine::dns
