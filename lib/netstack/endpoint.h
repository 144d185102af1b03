// Datagram endpoints of a userspace stack: UDP sockets and ICMPv4 echo endpoints.
//
// Handles are move-only and close on destruction. Every operation is thread-safe
// (one thread may Read while another Closes). After Close of the endpoint or of its
// stack every operation fails ("endpoint is closed", "stack is closed",
// ErrorCode::kClosed) instead of crashing; a blocked Read returns with that error.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "lib/errors/errors.h"
#include "lib/netstack/address.h"
#include "lib/task/context.h"

namespace korvel::netstack {

namespace internal {
struct EndpointState;
}

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

struct ReadResult {
  size_t size = 0;    // bytes copied; a datagram longer than the buffer is cut
  FullAddress from;   // the sender (ICMP: its address, with the echo identifier as port)
};

class DatagramEndpoint {
 public:
  DatagramEndpoint(DatagramEndpoint&&) noexcept;
  DatagramEndpoint& operator=(DatagramEndpoint&&) noexcept;
  ~DatagramEndpoint();

  // Waits for the next datagram until the read deadline passes (kDeadlineExceeded,
  // "i/o timeout"), ctx ends (its error) or the endpoint closes.
  Result<ReadResult> ReadFrom(std::span<uint8_t> buffer) const;
  Result<ReadResult> ReadFrom(std::span<uint8_t> buffer, const task::Context& ctx) const;
  Result<size_t> Read(std::span<uint8_t> buffer) const;
  Result<size_t> Read(std::span<uint8_t> buffer, const task::Context& ctx) const;

  // Calls wake, with no lock of the endpoint held, after each datagram is
  // queued and once when the endpoint closes; null stops it. A wake may still
  // run just after it was replaced: it should hold what it touches weakly.
  void OnReadable(std::function<void()> wake) const;

  // An absent deadline means none. A deadline in the past fails the next call at once.
  void SetDeadline(Deadline deadline) const;
  void SetReadDeadline(Deadline deadline) const;
  void SetWriteDeadline(Deadline deadline) const;

  FullAddress LocalAddress() const;
  // The connected peer; unset address for a listening endpoint.
  FullAddress RemoteAddress() const;

  // Stops delivery and wakes readers. Idempotent.
  Status Close() const;

 protected:
  explicit DatagramEndpoint(std::shared_ptr<internal::EndpointState> state);
  std::shared_ptr<internal::EndpointState> state_;
};

class UDPEndpoint : public DatagramEndpoint {
 public:
  // Sends one datagram to the connected peer.
  Result<size_t> Write(std::span<const uint8_t> payload) const;
  // Sends one datagram to the given peer (a listening endpoint answering a sender).
  Result<size_t> WriteTo(std::span<const uint8_t> payload, const FullAddress& to) const;

 private:
  friend class Stack;
  using DatagramEndpoint::DatagramEndpoint;
};

// Connected to one remote address; reads give whole ICMP echo reply messages.
class ICMPEndpoint : public DatagramEndpoint {
 public:
  // Sends an ICMP echo request message (type 8, header first). The stack puts the
  // endpoint's identifier into it and computes its checksum.
  Result<size_t> Write(std::span<const uint8_t> message) const;

 private:
  friend class Stack;
  using DatagramEndpoint::DatagramEndpoint;
};

}  // namespace korvel::netstack
