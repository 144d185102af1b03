// Reassembly of IPv4 fragments for a userspace stack that shares its address
// with the host (the DNS tunnel stack on the tunnel address).
//
// Only the first fragment carries the UDP ports, so only it can tell whether a
// datagram belongs to the stack. A fragment that arrives before its first one
// is copied and still passed on to the host; once the first fragment shows
// the datagram is the stack's, it and every later fragment are taken, and the
// host is left with a partial datagram its own reassembly times out on. A
// datagram that is not the stack's is passed on whole. Overlapping fragments
// drop the datagram (as RFC 5722 asks of IPv6, and as is safe for IPv4).
//
// Thread-safe; bounded in the datagrams it tracks and in their size.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

namespace korvel::engine::dns {

struct ReassemblyOptions {
  size_t max_datagrams = 32;
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(5);
};

class FragmentReassembler {
 public:
  // owns gets an unfragmented copy of a first fragment's header and transport
  // header (fragment fields cleared) and tells whether the stack takes it.
  using OwnsFunction = std::function<bool(std::span<const uint8_t> packet)>;

  struct Outcome {
    bool consumed = false;
    std::optional<std::vector<uint8_t>> datagram;  // the whole datagram, when this completed it
  };

  FragmentReassembler(OwnsFunction owns, ReassemblyOptions options = {});

  // Whether the IPv4 packet is a fragment (more fragments, or an offset).
  static bool IsFragment(std::span<const uint8_t> packet);

  // Offers one fragment of a valid IPv4 header; non-fragments are not consumed.
  Outcome Offer(std::span<const uint8_t> packet, std::chrono::steady_clock::time_point now);

 private:
  using Key = std::tuple<uint32_t, uint32_t, uint16_t, uint8_t>;  // source, destination, id, protocol
  enum class Owner { kUnknown, kOurs, kNotOurs };
  struct Datagram {
    Owner owner = Owner::kUnknown;
    std::chrono::steady_clock::time_point expires;
    std::vector<uint8_t> header;  // the first fragment's IP header
    std::map<size_t, std::vector<uint8_t>> pieces;  // payload offset -> bytes
    std::optional<size_t> total;  // payload length, known from the last fragment
  };

  // The whole datagram once every byte is there; sets broken on overlap.
  static std::optional<std::vector<uint8_t>> Complete(const Datagram& d, bool& broken);
  void ExpireLocked(std::chrono::steady_clock::time_point now);

  const OwnsFunction owns_;
  const ReassemblyOptions options_;
  std::mutex mu_;  // guards datagrams_; leaf lock (owns_ runs without it)
  std::map<Key, Datagram> datagrams_;
};

}  // namespace korvel::engine::dns
