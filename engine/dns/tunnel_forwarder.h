// Tunnel mode of the DNS proxy: upstream queries leave from the engine's own
// tunnel address through WireGuard, so servers inside the sites are reached
// without any route on the host.
//
// Packet path: a query endpoint of the private tunnel stack -> its link queue ->
// RunSender -> InjectOutbound of the middle device -> WireGuard. Replies come
// out of the tunnel to the tunnel address; the middle-device rule takes only
// the datagrams that match the full tuple of an open query endpoint (server
// address and port to the endpoint's port), reassembling fragmented ones, and
// passes everything else on to the host. Query ports come from the stack's
// port allocator, which reserves each on the host for the tunnel address, the
// same allocator the probe stack uses, so neither a host program nor the probe
// stack can be handed a port a query holds.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "engine/device/middle_device.h"
#include "engine/dns/dns_message.h"
#include "engine/dns/fragment_reassembly.h"
#include "lib/errors/errors.h"
#include "lib/netstack/address.h"
#include "lib/netstack/link_endpoint.h"
#include "lib/netstack/stack.h"
#include "lib/task/context.h"

namespace korvel::engine::dns {

class TunnelForwarder {
 public:
  // Builds the stack on the IPv4 tunnel address and installs the middle-device
  // rule of that address. Errors: "failed to create tunnel NIC: ...", "failed to
  // add tunnel protocol address: ...", or the refusal of a non-IPv4 address.
  static Result<std::shared_ptr<TunnelForwarder>> Create(std::shared_ptr<device::MiddleDevice> middle,
                                                        const netstack::Address& tunnel_ip, uint32_t mtu,
                                                        size_t link_queue);

  // One exchange with an IPv4 server through the tunnel; the wait ends at the
  // deadline or with ctx. Errors: "failed to dial tunnel: ...", "failed to send
  // query: ...", "failed to read response: ...".
  Result<std::vector<uint8_t>> Exchange(const netstack::FullAddress& server, std::span<const uint8_t> query_wire,
                                        const DNSMessage& query, task::Clock::time_point deadline,
                                        const task::Context& ctx) const;

  // The rule handler of the tunnel address; any thread.
  bool HandleTunnelResponse(std::span<uint8_t> packet);

  // Task body: moves the stack's outbound packets into WireGuard until ctx ends
  // or the link closes, then drops what is left.
  void RunSender(const task::Context& ctx);

  const netstack::Address& tunnel_ip() const { return tunnel_ip_; }
  // Stops the link (wakes RunSender); then CloseStack once the sender is joined.
  void CloseLink() { link_->Close(); }
  void CloseStack() { stack_.Close(); }

 private:
  struct Token {};

 public:
  // Through Create only.
  TunnelForwarder(Token, std::shared_ptr<device::MiddleDevice> middle, const netstack::Address& tunnel_ip,
                  std::shared_ptr<netstack::LinkEndpoint> link);

 private:

  // Weak: the middle device holds the rule that holds this forwarder.
  const std::weak_ptr<device::MiddleDevice> middle_;
  const netstack::Address tunnel_ip_;
  const std::shared_ptr<netstack::LinkEndpoint> link_;
  netstack::Stack stack_;
  FragmentReassembler reassembler_;
};

}  // namespace korvel::engine::dns
