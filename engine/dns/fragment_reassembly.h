// Reassembly of IPv4 fragments for a userspace stack that shares its address
// with the host (the DNS tunnel stack on the tunnel address).
//
// Only the first fragment carries the UDP ports, so only it can tell whether a
// datagram belongs to the stack. A fragment that arrives before its first one
// is copied and still passed on to the host; once the first fragment shows
// the datagram is the stack's, it and every later fragment are taken, and the
// host is left with a partial datagram its own reassembly times out on. A
// datagram that is not the stack's is passed on whole. A fragment that
// overlaps one already held drops the datagram at once (as RFC 5722 asks of
// IPv6, and as is safe for IPv4); an exact repeat is ignored. A dropped
// datagram keeps only its verdict until it expires, so the rest of a flood
// is taken or passed on without being stored.
//
// Thread-safe; bounded in the datagrams it tracks, in the bytes each holds
// and in the bytes all hold together.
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
  // Payload bytes held for one datagram, and for all of them; a fragment
  // beyond either drops its datagram.
  size_t max_datagram_bytes = 65535;
  size_t max_total_bytes = 256 << 10;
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

  // Payload bytes held now, over all datagrams.
  size_t StoredBytes();

 private:
  using Key = std::tuple<uint32_t, uint32_t, uint16_t, uint8_t>;  // source, destination, id, protocol
  enum class Owner { kUnknown, kOurs, kNotOurs };
  struct Datagram {
    Owner owner = Owner::kUnknown;
    bool dropped = false;  // overlapped or too large: nothing more is stored
    std::chrono::steady_clock::time_point expires;
    std::vector<uint8_t> header;  // the first fragment's IP header
    std::map<size_t, std::vector<uint8_t>> pieces;  // payload offset -> bytes, never overlapping
    size_t bytes = 0;  // payload bytes in pieces
    std::optional<size_t> total;  // payload length, known from the last fragment
  };

  // Stores one fragment's payload; false when it overlaps a piece held,
  // contradicts the datagram's end or goes beyond a byte cap.
  bool AddPieceLocked(Datagram& d, size_t offset, std::span<const uint8_t> payload, bool last);
  void ForgetPiecesLocked(Datagram& d);
  // The whole datagram once every byte is there.
  static std::optional<std::vector<uint8_t>> Complete(const Datagram& d);
  void ExpireLocked(std::chrono::steady_clock::time_point now);

  const OwnsFunction owns_;
  const ReassemblyOptions options_;
  std::mutex mu_;  // guards datagrams_ and stored_bytes_; leaf lock (owns_ runs without it)
  std::map<Key, Datagram> datagrams_;
  size_t stored_bytes_ = 0;
};

}  // namespace korvel::engine::dns
