/*
 * Rewrites IPv4 addresses in place so that flows sent out under a secondary source address get
 * their replies back on the primary one. The outbound rule records each flow it corrects by
 * protocol and local port; the inbound rule looks replies from one server up in that record and
 * changes only those. Both tables share one mutex and age out by the times in the options.
 */
#include "engine/device/exit_node_nat.h"

#include <algorithm>

#include "engine/internal/logger/logger.h"

namespace korvel::engine::device {
namespace {

namespace logger = internal::logger;

constexpr uint8_t kTCP = 6;
constexpr uint8_t kUDP = 17;
constexpr size_t kMinHeader = 20;
// The fragment table is otherwise pruned only with a new flow.
constexpr size_t kPruneFragmentsAt = 1024;

uint16_t ReadBE16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
void WriteBE16(std::span<uint8_t> b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

bool IsIPv4(std::span<const uint8_t> p) { return p.size() >= kMinHeader && p[0] >> 4 == 4; }
// The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
size_t HeaderLength(std::span<const uint8_t> p) { return static_cast<size_t>(p[0] & 0x0f) * 4; }

}  // namespace

namespace nat {

// Both spans must be equally long and even. With checksum 0x1234 and a word going from 0x0a00 to
// 0xc0a8, the sum is 0xedcb + 0xf5ff + 0xc0a8 = 0x2a472, folded to 0xa474, and the result is
// 0x5b8b.
uint16_t ChecksumAdjust(uint16_t checksum, std::span<const uint8_t> old_bytes,
                        std::span<const uint8_t> new_bytes) {
  // HC' = ~(~HC + ~m + m'), summed over 16-bit words.
  uint32_t sum = static_cast<uint16_t>(~checksum);
  for (size_t i = 0; i + 1 < old_bytes.size(); i += 2) {
    sum += static_cast<uint16_t>(~ReadBE16(old_bytes, i));
    sum += ReadBE16(new_bytes, i);
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

bool IsLaterFragment(std::span<const uint8_t> p) { return IsIPv4(p) && (ReadBE16(p, 6) & 0x1fff) != 0; }
bool HasMoreFragments(std::span<const uint8_t> p) { return IsIPv4(p) && (ReadBE16(p, 6) & 0x2000) != 0; }

// True means the packet was changed; an address that already matches, or a malformed header, gives
// false and leaves it untouched. Position is 12 for the source and 16 for the destination.
bool FixIPv4Address(std::span<uint8_t> p, size_t position, const IPv4Bytes& address) {
  if (!IsIPv4(p)) return false;
  std::span<uint8_t> field = p.subspan(position, 4);
  if (std::equal(field.begin(), field.end(), address.begin())) return false;
  size_t h = HeaderLength(p);
  if (h < kMinHeader || h > p.size()) return false;
  WriteBE16(p, 10, ChecksumAdjust(ReadBE16(p, 10), field, address));
  // The transport checksum covers the addresses through its pseudo-header; it sits
  // in the first fragment only, later fragments carry payload there.
  if (!IsLaterFragment(p)) {
    if (p[9] == kTCP && p.size() >= h + 20) {
      WriteBE16(p, h + 16, ChecksumAdjust(ReadBE16(p, h + 16), field, address));
    } else if (p[9] == kUDP && p.size() >= h + 8) {
      uint16_t checksum = ReadBE16(p, h + 6);
      // Zero means the sender computed none, and it stays none.
      if (checksum != 0) WriteBE16(p, h + 6, ChecksumAdjust(checksum, field, address));
    }
  }
  // Copied last, because field views the packet itself and the checksum updates above need the old
  // bytes.
  std::copy(address.begin(), address.end(), field.begin());
  return true;
}

// TCP and UDP both begin with the source and destination ports, so four bytes past the header are
// enough, even for a cut-off packet.
std::optional<L4Ports> IPv4L4Ports(std::span<const uint8_t> p) {
  if (!IsIPv4(p) || (p[9] != kTCP && p[9] != kUDP) || IsLaterFragment(p)) return std::nullopt;
  size_t h = HeaderLength(p);
  if (h < kMinHeader || p.size() < h + 4) return std::nullopt;
  return L4Ports{p[9], ReadBE16(p, h), ReadBE16(p, h + 2)};
}

}  // namespace nat

ExitNodeNAT::ExitNodeNAT(ExitNodeNATOptions options) : options_(std::move(options)) {}

void ExitNodeNAT::FixOutboundSource(std::span<uint8_t> packet, const IPv4Bytes& secondary) {
  // Packets that already carry the secondary source are not recorded, so replies to them pass
  // inbound unchanged.
  if (!nat::FixIPv4Address(packet, 12, secondary)) return;
  auto ports = nat::IPv4L4Ports(packet);
  if (!ports) return;
  NatKey key{ports->proto, ports->source};
  bool added = false;
  {
    std::lock_guard lock(mu_);
    TimePoint now = options_.now();
    auto it = seen_.find(key);
    // A recent entry is left as it is, so a busy flow rewrites its time at most once per refresh
    // interval.
    if (it != seen_.end() && now - it->second < options_.refresh_interval) return;
    added = it == seen_.end();
    seen_[key] = now;
    if (added) PruneLocked(now);
  }
  if (added) {
    logger::Debug("ExitNodeNAT: corrected outbound source for proto={} port={}", key.proto, key.port);
  }
}

// A later fragment has no ports, so it is matched by protocol and IP identification against what
// its first fragment left behind; one that arrives ahead of the first passes unchanged.
void ExitNodeNAT::FixInboundDest(std::span<uint8_t> packet, const IPv4Bytes& primary) {
  bool expired = false;
  NatKey key;
  {
    std::lock_guard lock(mu_);
    TimePoint now = options_.now();
    if (nat::IsLaterFragment(packet)) {
      auto it = fragments_.find(FragmentKey{packet[9], ReadBE16(packet, 4)});
      if (it == fragments_.end() || now - it->second > options_.fragment_life) return;
    } else {
      auto ports = nat::IPv4L4Ports(packet);
      if (!ports) return;
      key = NatKey{ports->proto, ports->destination};
      auto it = seen_.find(key);
      if (it == seen_.end()) return;
      if (now - it->second > options_.entry_life) {
        // Erasing the entry means the warning comes once per expiry; further replies find nothing
        // and pass unchanged.
        seen_.erase(it);
        expired = true;
      } else {
        // Replies also keep the entry alive, so a flow that mostly receives does not expire.
        if (now - it->second >= options_.refresh_interval) it->second = now;
        if (nat::HasMoreFragments(packet)) {
          if (fragments_.size() >= kPruneFragmentsAt) PruneLocked(now);
          fragments_[FragmentKey{packet[9], ReadBE16(packet, 4)}] = now;
        }
      }
    }
  }
  if (expired) {
    logger::Warn(
        "ExitNodeNAT: entry for proto={} port={} expired before a reply arrived on it - that flow's "
        "replies will be dropped by the OS from here on",
        key.proto, key.port);
    return;
  }
  nat::FixIPv4Address(packet, 16, primary);
}

void ExitNodeNAT::PruneLocked(TimePoint now) {
  std::erase_if(seen_, [&](const auto& entry) { return now - entry.second > options_.entry_life; });
  std::erase_if(fragments_, [&](const auto& entry) { return now - entry.second > options_.fragment_life; });
}

PacketHandler ExitNodeNAT::OutboundRule(std::shared_ptr<ExitNodeNAT> nat, const IPv4Bytes& secondary) {
  // The handler shares ownership of the table, which therefore lives as long as either rule does.
  return [nat = std::move(nat), secondary](std::span<uint8_t> packet) {
    nat->FixOutboundSource(packet, secondary);
    return false;
  };
}

PacketHandler ExitNodeNAT::InboundRule(std::shared_ptr<ExitNodeNAT> nat, const IPv4Bytes& server,
                                       const IPv4Bytes& primary) {
  return [nat = std::move(nat), server, primary](std::span<uint8_t> packet) {
    // The source address sits in bytes 12 to 15, hence the size check before it is compared.
    if (packet.size() >= 16 && packet[0] >> 4 == 4 && std::equal(server.begin(), server.end(), packet.begin() + 12)) {
      nat->FixInboundDest(packet, primary);
    }
    return false;
  };
}

size_t ExitNodeNAT::EntriesForTest() {
  std::lock_guard lock(mu_);
  return seen_.size();
}

}  // namespace korvel::engine::device
