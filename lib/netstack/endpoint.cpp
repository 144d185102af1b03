/*
 * Forwards the calls of endpoint handles to a shared EndpointState and, for sending, to the stack
 * core. Reads and deadlines need just the state, while writes and closing also lock the state's
 * weak reference to the core, which may be gone by then. A moved-from handle has no state, so each
 * operation tests for that before using it.
 */
#include "lib/netstack/endpoint.h"

#include "lib/netstack/stack_core.h"

namespace korvel::netstack {

using internal::ClosedStackError;

DatagramEndpoint::DatagramEndpoint(std::shared_ptr<internal::EndpointState> state)
    : state_(std::move(state)) {}
DatagramEndpoint::DatagramEndpoint(DatagramEndpoint&&) noexcept = default;
// Closes the endpoint held so far before taking the new one, as otherwise it would stay registered
// with its stack. The self-check keeps an assignment to itself from closing the endpoint.
DatagramEndpoint& DatagramEndpoint::operator=(DatagramEndpoint&& other) noexcept {
  if (this != &other) {
    (void)Close();
    state_ = std::move(other.state_);
  }
  return *this;
}
DatagramEndpoint::~DatagramEndpoint() { (void)Close(); }

Result<ReadResult> DatagramEndpoint::ReadFrom(std::span<uint8_t> buffer) const {
  if (!state_) return Fail(internal::ClosedEndpointError());
  // The null context means that no outside cancellation applies to this wait.
  return state_->Pop(buffer, nullptr);
}

Result<ReadResult> DatagramEndpoint::ReadFrom(std::span<uint8_t> buffer,
                                              const task::Context& ctx) const {
  if (!state_) return Fail(internal::ClosedEndpointError());
  return state_->Pop(buffer, &ctx);
}

Result<size_t> DatagramEndpoint::Read(std::span<uint8_t> buffer) const {
  auto result = ReadFrom(buffer);
  if (!result) return Fail(result.error());
  return result->size;
}

Result<size_t> DatagramEndpoint::Read(std::span<uint8_t> buffer, const task::Context& ctx) const {
  auto result = ReadFrom(buffer, ctx);
  if (!result) return Fail(result.error());
  return result->size;
}

void DatagramEndpoint::OnReadable(std::function<void()> wake) const {
  if (state_) state_->SetReadable(std::move(wake));
}

void DatagramEndpoint::SetDeadline(Deadline deadline) const {
  SetReadDeadline(deadline);
  SetWriteDeadline(deadline);
}

void DatagramEndpoint::SetReadDeadline(Deadline deadline) const {
  if (state_) state_->SetReadDeadline(deadline);
}

void DatagramEndpoint::SetWriteDeadline(Deadline deadline) const {
  if (state_) state_->SetWriteDeadline(deadline);
}

FullAddress DatagramEndpoint::LocalAddress() const { return state_ ? state_->local : FullAddress{}; }

FullAddress DatagramEndpoint::RemoteAddress() const {
  return state_ ? state_->remote : FullAddress{};
}

Status DatagramEndpoint::Close() const {
  if (!state_) return {};
  // The state is marked closed before it is unregistered, and Unregister runs only if MarkClosed
  // returns true. state_ itself is kept, so a reader in another thread still has a valid object
  // and LocalAddress still answers after Close.
  if (state_->MarkClosed(internal::ClosedEndpointError())) {
    if (auto core = state_->stack.lock()) core->Unregister(*state_);
  }
  return {};
}

Result<size_t> UDPEndpoint::Write(std::span<const uint8_t> payload) const {
  // Tested here as well as in WriteTo, because state_->remote is read before that call.
  if (!state_) return Fail(internal::ClosedEndpointError());
  return WriteTo(payload, state_->remote);
}

Result<size_t> UDPEndpoint::WriteTo(std::span<const uint8_t> payload, const FullAddress& to) const {
  if (!state_) return Fail(internal::ClosedEndpointError());
  if (auto ok = state_->CheckWritable(); !ok) return Fail(ok.error());
  // The locked pointer keeps the core alive until the send returns. The endpoint's own reference
  // is weak, so an open handle does not keep the stack alive.
  auto core = state_->stack.lock();
  if (!core) return Fail(ClosedStackError());
  if (auto sent = core->SendUDP(*state_, payload, to); !sent) return Fail(sent.error());
  // The count is the whole payload or an error; there are no partial sends.
  return payload.size();
}

Result<size_t> ICMPEndpoint::Write(std::span<const uint8_t> message) const {
  if (!state_) return Fail(internal::ClosedEndpointError());
  if (auto ok = state_->CheckWritable(); !ok) return Fail(ok.error());
  auto core = state_->stack.lock();
  if (!core) return Fail(ClosedStackError());
  if (auto sent = core->SendICMPEcho(*state_, message); !sent) return Fail(sent.error());
  return message.size();
}

}  // namespace korvel::netstack
