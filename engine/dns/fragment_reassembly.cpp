/*
 * Rebuilds IPv4 datagrams from fragments handed in one at a time. Offer parses and bounds-checks a
 * fragment, asks owns_ about a first one, then takes mu_ and works on the entry for its key:
 * expire old entries, settle the owner, store the piece, try to assemble. Pieces are kept sorted
 * by offset, so both the overlap check and the assembly need just one ordered look. The byte
 * counts of the entries must add up to stored_bytes_, so pieces are dropped through
 * ForgetPiecesLocked before an entry is erased.
 */
#include "engine/dns/fragment_reassembly.h"

#include "lib/netstack/checksum.h"
#include "lib/netstack/packet.h"

namespace korvel::engine::dns {
namespace {

using netstack::ReadBE16;
using netstack::WriteBE16;

constexpr uint16_t kMoreFragments = 0x2000;
constexpr uint16_t kOffsetMask = 0x1fff;
constexpr size_t kMaxIPv4Datagram = 65535;

uint32_t ReadBE32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

// Turns a fragment's header into that of a whole packet of the vector's present size. The mask
// clears the more-fragments bit and the offset but keeps the don't-fragment bit. The checksum
// field must be zero while the sum is taken, since the header it covers includes that field.
void FixHeader(std::vector<uint8_t>& packet, size_t header_size) {
  WriteBE16(packet, 2, static_cast<uint16_t>(packet.size()));
  WriteBE16(packet, 6, static_cast<uint16_t>(ReadBE16(packet, 6) & ~(kMoreFragments | kOffsetMask)));
  WriteBE16(packet, 10, 0);
  WriteBE16(packet, 10, netstack::Checksum(std::span<const uint8_t>(packet).first(header_size)));
}

}  // namespace

FragmentReassembler::FragmentReassembler(OwnsFunction owns, ReassemblyOptions options)
    : owns_(std::move(owns)), options_(options) {}

// The size test comes first because the flags are read at byte 6. A first fragment shows the
// more-fragments bit with offset 0, a last one an offset without the bit; don't-fragment alone
// (0x4000) does not count.
bool FragmentReassembler::IsFragment(std::span<const uint8_t> packet) {
  return packet.size() >= netstack::kIPv4MinimumHeaderSize && packet[0] >> 4 == 4 &&
         (ReadBE16(packet, 6) & (kMoreFragments | kOffsetMask)) != 0;
}

FragmentReassembler::Outcome FragmentReassembler::Offer(std::span<const uint8_t> raw,
                                                        std::chrono::steady_clock::time_point now) {
  auto ip = netstack::ParseIPPacket(raw);
  if (!ip || ip->version != 4 || !ip->fragment) return {};
  const uint16_t flags = ReadBE16(raw, 6);
  // The field counts units of 8 bytes: a value of 10 means payload byte 80.
  const size_t offset = static_cast<size_t>(flags & kOffsetMask) * 8;
  const bool more = (flags & kMoreFragments) != 0;
  const size_t end = offset + ip->payload.size();
  // Every fragment but the last carries a multiple of 8 bytes (RFC 791).
  if (end > kMaxIPv4Datagram - ip->header.size() || (more && ip->payload.size() % 8 != 0) || ip->payload.empty()) {
    return {};
  }
  const Key key{ReadBE32(raw, 12), ReadBE32(raw, 16), ReadBE16(raw, 4), ip->protocol};

  // Decide ownership of a first fragment before taking the lock: owns_ looks
  // into the stack.
  std::optional<bool> ours;
  if (offset == 0) {
    // Bytes of raw beyond the header and payload are left out, so the length FixHeader writes
    // matches what owns_ is shown.
    std::vector<uint8_t> whole(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(ip->header.size() + ip->payload.size()));
    FixHeader(whole, ip->header.size());
    ours = owns_(whole);
  }

  std::lock_guard lock(mu_);
  // Expiry runs before the lookup, so a new datagram reusing an old key does not join stale
  // pieces, and expired entries free their slots before the count is tested.
  ExpireLocked(now);
  auto it = datagrams_.find(key);
  if (it == datagrams_.end()) {
    if (datagrams_.size() >= options_.max_datagrams) return {};
    it = datagrams_.emplace(key, Datagram{}).first;
    // Set once, at creation: later fragments do not extend the life of an entry.
    it->second.expires = now + options_.timeout;
  }
  Datagram& d = it->second;
  if (ours) d.owner = *ours ? Owner::kOurs : Owner::kNotOurs;
  if (d.owner == Owner::kNotOurs) {
    ForgetPiecesLocked(d);  // keep only the verdict until it expires
    return {};
  }
  Outcome outcome;
  // Settled before the dropped check, so fragments of a dropped datagram of ours are still taken
  // from the host.
  outcome.consumed = d.owner == Owner::kOurs;
  if (d.dropped) return outcome;
  if (offset == 0) d.header.assign(ip->header.begin(), ip->header.end());
  if (!AddPieceLocked(d, offset, ip->payload, !more)) {
    ForgetPiecesLocked(d);
    // The entry stays as a marker; erasing it would let the next fragment start a fresh one and be
    // stored again.
    d.dropped = true;
    return outcome;
  }
  if (d.owner != Owner::kOurs) return outcome;
  outcome.datagram = Complete(d);
  if (outcome.datagram) {
    // Erasing alone would leave these bytes counted in stored_bytes_ for good, and the total cap
    // would slowly fill up.
    ForgetPiecesLocked(d);
    datagrams_.erase(it);
  }
  return outcome;
}

size_t FragmentReassembler::StoredBytes() {
  std::lock_guard lock(mu_);
  return stored_bytes_;
}

// A failure may come after d.total has been set; that does no harm because Offer then marks the
// datagram dropped and stores nothing more for it.
bool FragmentReassembler::AddPieceLocked(Datagram& d, size_t offset, std::span<const uint8_t> payload, bool last) {
  const size_t end = offset + payload.size();
  // Held pieces never overlap, so just this neighbour and the one before it can collide with the
  // new piece. With 0-80 and 160-240 held, 80-160 fits exactly, while 80-168 runs into the piece
  // at 160.
  auto next = d.pieces.lower_bound(offset);
  if (next != d.pieces.end() && next->first == offset && next->second.size() == payload.size()) {
    return true;  // a repeat of a fragment held: the first copy stays
  }
  if (last) {
    if (d.total && *d.total != end) return false;
    if (!d.pieces.empty()) {
      // The pieces are sorted and disjoint, so the last one reaches furthest and no other needs
      // checking against the new end.
      const auto& [final_offset, final_bytes] = *d.pieces.rbegin();
      if (final_offset + final_bytes.size() > end) return false;
    }
    d.total = end;
  } else if (d.total && end > *d.total) {
    return false;
  }
  if (next != d.pieces.end() && next->first < end) return false;
  if (next != d.pieces.begin()) {
    const auto& [before_offset, before_bytes] = *std::prev(next);
    if (before_offset + before_bytes.size() > offset) return false;
  }
  if (d.bytes + payload.size() > options_.max_datagram_bytes) return false;
  // With a cap of 500 and 480 bytes held over two datagrams, a 68-byte piece would make 548 and is
  // refused.
  if (stored_bytes_ + payload.size() > options_.max_total_bytes) return false;
  d.pieces.emplace_hint(next, offset, std::vector<uint8_t>(payload.begin(), payload.end()));
  d.bytes += payload.size();
  stored_bytes_ += payload.size();
  return true;
}

// Zeroing d.bytes makes a second call harmless: nothing is subtracted twice.
void FragmentReassembler::ForgetPiecesLocked(Datagram& d) {
  stored_bytes_ -= d.bytes;
  d.bytes = 0;
  d.pieces.clear();
}

// Needs the last fragment for the total and the first for the header. It then walks the pieces in
// offset order: with 0-80 and 160-240 held, covered is 80 when offset 160 turns up, so there is a
// gap.
std::optional<std::vector<uint8_t>> FragmentReassembler::Complete(const Datagram& d) {
  if (!d.total || d.header.empty()) return std::nullopt;
  size_t covered = 0;
  for (const auto& [offset, bytes] : d.pieces) {
    if (offset > covered) return std::nullopt;  // a gap: more to come
    covered = offset + bytes.size();
  }
  if (covered != *d.total) return std::nullopt;
  std::vector<uint8_t> packet(d.header);
  packet.reserve(d.header.size() + *d.total);
  for (const auto& [offset, bytes] : d.pieces) packet.insert(packet.end(), bytes.begin(), bytes.end());
  FixHeader(packet, d.header.size());
  return packet;
}

// An entry whose time is exactly now goes too. This runs only from Offer, so pieces of a stalled
// datagram stay counted until another fragment arrives.
void FragmentReassembler::ExpireLocked(std::chrono::steady_clock::time_point now) {
  for (auto it = datagrams_.begin(); it != datagrams_.end();) {
    if (it->second.expires > now) {
      ++it;
      continue;
    }
    ForgetPiecesLocked(it->second);
    it = datagrams_.erase(it);
  }
}

}  // namespace korvel::engine::dns
