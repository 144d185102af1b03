/*
 * Carries packets both ways between a stack and the owner of the link. Inbound ones go straight
 * through the attached callback on the caller's thread, while outbound ones wait in a queue that
 * refuses instead of blocking when it is full. Readers sleep on the condition variable until a
 * packet, a close or a cancelled context wakes them. Nothing resets closed_, so a close is final.
 */
#include "lib/netstack/link_endpoint.h"

namespace korvel::netstack {

LinkEndpoint::LinkEndpoint(size_t queue_size, uint32_t mtu) : queue_size_(queue_size), mtu_(mtu) {}

void LinkEndpoint::InjectInbound(uint16_t protocol, std::span<const uint8_t> packet) {
  std::shared_ptr<const Dispatcher> dispatcher;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    dispatcher = dispatcher_;
  }
  // The stack runs without this endpoint's lock held: it may write a reply here.
  if (dispatcher) (*dispatcher)(protocol, packet);
}

std::optional<Packet> LinkEndpoint::ReadOutbound(const task::Context& ctx) {
  auto wake = ctx.AfterCancel([this] {
    // Taking the lock orders the notification after the reader's check of ctx.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !outbound_.empty() || closed_ || ctx.Done(); });
  // A finished ctx wins over a queued packet, which stays for the next reader; closed_ alone does
  // not end the read while packets remain.
  if (outbound_.empty() || ctx.Done()) return std::nullopt;
  Packet packet = std::move(outbound_.front());
  outbound_.pop_front();
  return packet;
}

std::optional<Packet> LinkEndpoint::TryReadOutbound() {
  std::lock_guard lock(mu_);
  if (outbound_.empty()) return std::nullopt;
  Packet packet = std::move(outbound_.front());
  outbound_.pop_front();
  return packet;
}

size_t LinkEndpoint::OutboundQueued() const {
  std::lock_guard lock(mu_);
  return outbound_.size();
}

void LinkEndpoint::Close() {
  std::shared_ptr<const Dispatcher> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped = std::move(dispatcher_);
    cv_.notify_all();
  }
}

bool LinkEndpoint::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool LinkEndpoint::WriteOutbound(Packet packet) {
  std::lock_guard lock(mu_);
  if (closed_ || outbound_.size() >= queue_size_) return false;
  outbound_.push_back(std::move(packet));
  cv_.notify_one();
  return true;
}

bool LinkEndpoint::Attach(Dispatcher dispatcher) {
  std::lock_guard lock(mu_);
  if (dispatcher_) return false;
  dispatcher_ = std::make_shared<const Dispatcher>(std::move(dispatcher));
  return true;
}

void LinkEndpoint::Detach() {
  // Declared before the lock, so it is destroyed after the unlock and the callback's destructor
  // does not run here under mu_.
  std::shared_ptr<const Dispatcher> dropped;
  std::lock_guard lock(mu_);
  dropped = std::move(dispatcher_);
}

}  // namespace korvel::netstack
