// ExitNodeNAT: the small stateful address translation towards an exit node.
//
// Outbound IPv4 packets to the exit node's server get the exit node's tunnel
// address (a secondary address of the interface) as their source; replies to that
// address get the primary tunnel address back as their destination, but only for
// TCP/UDP flows seen going out in the last 300 s. Both run as non-consuming rules
// of the middle device, possibly at once on different threads.
//
// Fragments: only the first fragment of a datagram carries the transport header.
// In any other fragment the bytes after the IP header are payload, so only the
// address and the IP header checksum change there. Such a fragment has no ports:
// an inbound one is translated when the first fragment of its datagram (same
// protocol and IP identification) was, within fragment_life. A later fragment
// that overtakes its first fragment is not translated.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "engine/device/filter_rule.h"

namespace korvel::engine::device {

using IPv4Bytes = std::array<uint8_t, 4>;

struct ExitNodeNATOptions {
  std::chrono::steady_clock::duration entry_life = std::chrono::seconds(300);
  // An entry's time is written at most this often.
  std::chrono::steady_clock::duration refresh_interval = std::chrono::seconds(1);
  // How long the first inbound fragment of a translated datagram vouches for the
  // rest (the kernel's own reassembly time-out).
  std::chrono::steady_clock::duration fragment_life = std::chrono::seconds(30);
  // The monotonic clock; tests inject their own.
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

class ExitNodeNAT {
 public:
  explicit ExitNodeNAT(ExitNodeNATOptions options = {});

  // Rewrites the source to secondary and records the flow.
  void FixOutboundSource(std::span<uint8_t> packet, const IPv4Bytes& secondary);
  // For a recorded, unexpired flow rewrites the destination to primary.
  void FixInboundDest(std::span<uint8_t> packet, const IPv4Bytes& primary);

  // The two rules of an exit-node connection, neither consuming; each holds a share
  // of the translator, so a rule snapshot still being walked keeps it alive.
  // For the server address (packets the operating system sends to it):
  static PacketHandler OutboundRule(std::shared_ptr<ExitNodeNAT> nat, const IPv4Bytes& secondary);
  // For the secondary address: IPv4 packets from the server get FixInboundDest.
  static PacketHandler InboundRule(std::shared_ptr<ExitNodeNAT> nat, const IPv4Bytes& server,
                                   const IPv4Bytes& primary);

  size_t EntriesForTest();

 private:
  struct FragmentKey {
    uint8_t proto = 0;
    uint16_t ident = 0;  // the IP identification of the datagram
    friend auto operator<=>(const FragmentKey&, const FragmentKey&) = default;
  };
  struct NatKey {
    uint8_t proto = 0;
    uint16_t port = 0;  // the client's own port
    friend auto operator<=>(const NatKey&, const NatKey&) = default;
  };
  using TimePoint = std::chrono::steady_clock::time_point;

  void PruneLocked(TimePoint now);

  const ExitNodeNATOptions options_;
  std::mutex mu_;  // guards seen_ and fragments_; leaf lock, never held while logging
  std::map<NatKey, TimePoint> seen_;
  std::map<FragmentKey, TimePoint> fragments_;  // inbound datagrams whose first fragment was translated
};

// The translation's packet primitives, exposed for tests.
namespace nat {

// RFC 1624 equation 3: the checksum after old bytes became new ones (same even length).
uint16_t ChecksumAdjust(uint16_t checksum, std::span<const uint8_t> old_bytes,
                        std::span<const uint8_t> new_bytes);

// Rewrites the address at position 12 (source) or 16 (destination) with the
// header, TCP and UDP checksum updates; false when the packet does not qualify
// or already carries the address.
bool FixIPv4Address(std::span<uint8_t> packet, size_t position, const IPv4Bytes& address);

struct L4Ports {
  uint8_t proto = 0;
  uint16_t source = 0;
  uint16_t destination = 0;
};
// The ports of an IPv4 TCP or UDP packet that carries its transport header
// (header length of at least 5 words, fragment offset 0).
std::optional<L4Ports> IPv4L4Ports(std::span<const uint8_t> packet);

// The fragment offset of an IPv4 packet is not zero: the bytes after its header
// are the middle or end of a datagram.
bool IsLaterFragment(std::span<const uint8_t> packet);
// More fragments follow this one.
bool HasMoreFragments(std::span<const uint8_t> packet);

}  // namespace nat

}  // namespace korvel::engine::device
