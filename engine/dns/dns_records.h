// DNSRecordStore: the DNS proxy's local records. Exact names, wildcard patterns
// and the reverse table, every address owned by the sites that claim it.
//
// Several sites may announce the same name and address; a site's removal takes
// an address away only when no other site still claims it. A name's site id is
// that of its earliest claimant still holding an address of it, so the id
// follows the owners as they come and go. An address keeps a reverse entry as
// long as any exact name holds it: the name that added it last answers, and
// when that name lets go the previous one answers again.
//
// Thread-safe: one read-write lock, taken last in every lock order (callers may
// hold theirs; the store takes no other lock while it holds its own).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace korvel::engine::dns {

// An address as callers hand it over: 4 bytes, or 16 (IPv6, or IPv4-mapped).
using IPBytes = std::vector<uint8_t>;

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypePTR = 12;
inline constexpr uint16_t kTypeAAAA = 28;

class DNSRecordStore {
 public:
  DNSRecordStore() = default;
  DNSRecordStore(const DNSRecordStore&) = delete;
  DNSRecordStore& operator=(const DNSRecordStore&) = delete;

  // Adds site_id's claim on the address for the name (a pattern when it holds
  // "*" or "?"). An address of another length than 4 or 16 fails with
  // "invalid IP address: <text>" and changes nothing.
  Status AddRecord(std::string_view name, std::span<const uint8_t> ip, int site_id);
  // Removes the address from the name whoever claims it.
  void RemoveRecord(std::string_view name, std::span<const uint8_t> ip);
  // Removes only site_id's claim; the address goes when no site claims it.
  void RemoveRecordForSite(std::string_view name, std::span<const uint8_t> ip, int site_id);

  // The name's addresses of the query type (kTypeA, else the IPv6 list), as
  // copies in the order added. An exact entry shadows every pattern; otherwise
  // the lists of all matching patterns are joined. nullopt when no entry or
  // pattern knows the name; an empty list when one does but has no address of
  // that family.
  std::optional<std::vector<IPBytes>> GetRecords(std::string_view name, uint16_t qtype) const;
  // The site id of the exact entry, else of some matching pattern.
  std::optional<int> GetSiteIdForDomain(std::string_view name) const;
  // The normalised exact name an address resolves back to, for a reverse name.
  std::optional<std::string> GetPTRRecord(std::string_view reverse_name) const;

 private:
  struct RecordSet {
    std::vector<IPBytes> a;     // IPv4 addresses (4-byte or mapped), in order added
    std::vector<IPBytes> aaaa;  // IPv6 addresses
    std::map<std::string, std::set<int>> owners;  // address text -> claiming sites
    std::vector<int> claimants;  // sites holding an address here, in order of first claim
  };
  using Entries = std::map<std::string, RecordSet>;

  void RemoveLocked(std::string_view name, std::span<const uint8_t> ip, std::optional<int> site_id);
  // Drops the address from the entry's list and its reverse entry for name.
  void DropAddressLocked(RecordSet& set, const std::string& name, bool exact, std::span<const uint8_t> ip);
  static void RefreshClaimants(RecordSet& set);

  mutable std::shared_mutex mu_;  // guards the maps below; last in every lock order
  Entries exact_;
  Entries wildcards_;
  // Address text -> the exact names holding it, the last added answering.
  std::map<std::string, std::vector<std::string>> ptr_names_;
};

// "10.0.0.1" for a 4-byte or IPv4-mapped address, compressed IPv6 otherwise;
// "<nil>" for no bytes and "?" followed by hex digits for another length.
std::string AddressText(std::span<const uint8_t> ip);

}  // namespace korvel::engine::dns
