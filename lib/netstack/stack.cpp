/*
 * Forwards the public calls to a shared StackCore, which holds the state, and wraps the endpoint
 * states it opens in handles. The methods can be const because they change the core and not the
 * pointer to it.
 */
#include "lib/netstack/stack.h"

#include "lib/netstack/stack_core.h"

namespace korvel::netstack {

Stack::Stack(StackOptions options) : core_(std::make_shared<internal::StackCore>(options)) {}

// Runs the core's Close even after an explicit Close, so that function has to accept repeated
// calls.
Stack::~Stack() { core_->Close(); }

Status Stack::CreateNIC(NICID id, std::shared_ptr<LinkEndpoint> link) const {
  return core_->CreateNIC(id, std::move(link));
}

Status Stack::AddAddress(NICID nic, const Prefix& address) const {
  return core_->AddAddress(nic, address);
}

Status Stack::RemoveAddress(NICID nic, const Address& address) const {
  return core_->RemoveAddress(nic, address);
}

Status Stack::AddRoute(const Route& route) const { return core_->AddRoute(route); }

Result<UDPEndpoint> Stack::DialUDP(const FullAddress& local, const FullAddress& remote) const {
  // ListenUDP uses the same OpenUDP with an empty remote, so a missing remote is refused here
  // before it gets that far.
  if (!remote.address.IsValid()) return Fail(ErrnoError(EDESTADDRREQ));
  auto state = core_->OpenUDP(local, remote);
  if (!state) return Fail(state.error());
  return UDPEndpoint(std::move(*state));
}

Result<UDPEndpoint> Stack::ListenUDP(const FullAddress& local) const {
  auto state = core_->OpenUDP(local, FullAddress{});
  if (!state) return Fail(state.error());
  return UDPEndpoint(std::move(*state));
}

Result<ICMPEndpoint> Stack::DialICMPv4(const FullAddress& local, const Address& remote) const {
  auto state = core_->OpenICMP(local, remote);
  if (!state) return Fail(state.error());
  return ICMPEndpoint(std::move(*state));
}

bool Stack::Claims(std::span<const uint8_t> packet) const { return core_->Claims(packet); }

void Stack::Close() const { core_->Close(); }

bool Stack::IsClosed() const { return core_->IsClosed(); }

}  // namespace korvel::netstack
