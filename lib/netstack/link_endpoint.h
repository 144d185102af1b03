// The packet-queue link of a stack: the stack writes outbound packets into a bounded
// queue that its owner drains, and the owner injects inbound packets.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "lib/task/context.h"

namespace korvel::netstack {

// One IP packet leaving the stack: its network protocol (kIPv4Protocol or
// kIPv6Protocol) and the whole packet, IP header first. The reader owns the bytes.
struct Packet {
  uint16_t protocol = 0;
  std::vector<uint8_t> data;
};

// Thread-safe. Shared by the stack (through CreateNIC) and the owner that moves
// packets between it and the outside; it stays usable after either has closed.
class LinkEndpoint {
 public:
  // Inbound packets handed to the attached stack: (network protocol, packet).
  using Dispatcher = std::function<void(uint16_t, std::span<const uint8_t>)>;

  LinkEndpoint(size_t queue_size, uint32_t mtu);
  LinkEndpoint(const LinkEndpoint&) = delete;
  LinkEndpoint& operator=(const LinkEndpoint&) = delete;

  uint32_t MTU() const { return mtu_; }

  // Hands one inbound packet to the stack on the calling thread; the stack copies
  // what it keeps, so the bytes need to live only for the call. Dropped when no
  // stack is attached or the endpoint is closed.
  void InjectInbound(uint16_t protocol, std::span<const uint8_t> packet);

  // The next outbound packet, waiting until one is queued. nullopt when ctx ends
  // first, or when the endpoint is closed and its queue is empty.
  std::optional<Packet> ReadOutbound(const task::Context& ctx);
  // The next outbound packet without waiting.
  std::optional<Packet> TryReadOutbound();
  size_t OutboundQueued() const;

  // Stops inbound delivery and outbound queueing and wakes every reader; packets
  // already queued can still be taken. Idempotent.
  void Close();
  bool IsClosed() const;

  // For the stack: queues an outbound packet; false when the queue is full or the
  // endpoint is closed (the packet is dropped).
  bool WriteOutbound(Packet packet);
  // For the stack: attaches its inbound dispatcher (empty to detach). False when a
  // stack is attached already.
  bool Attach(Dispatcher dispatcher);
  void Detach();

 private:
  const size_t queue_size_;
  const uint32_t mtu_;
  mutable std::mutex mu_;  // guards the members below; leaf lock
  std::condition_variable cv_;
  std::deque<Packet> outbound_;
  std::shared_ptr<const Dispatcher> dispatcher_;
  bool closed_ = false;
};

}  // namespace korvel::netstack
