/*
 * Carries DNS queries through the tunnel with a user-space network stack whose one interface has
 * the tunnel's address. Exchange writes a query into the stack, RunSender moves the resulting
 * packets from link_ to the middle device, and HandleTunnelResponse puts replies from the tunnel
 * back into link_, where the waiting Exchange reads them. An exchange therefore needs RunSender
 * running on another thread; otherwise its query stays in the link's queue.
 */
#include "engine/dns/tunnel_forwarder.h"

#include "engine/dns/exchange.h"
#include "engine/internal/logger/logger.h"
#include "lib/netstack/packet.h"

namespace korvel::engine::dns {

namespace logger = internal::logger;

// The interface, its address, the route and each dialled endpoint have to name the same id.
constexpr netstack::NICID kForwarderNIC = 1;

// The reassembler's function keeps a bare this, so the object must stay at one address; Create
// builds it inside a shared_ptr.
TunnelForwarder::TunnelForwarder(Token, std::shared_ptr<device::MiddleDevice> middle, const netstack::Address& tunnel_ip,
                                 std::shared_ptr<netstack::LinkEndpoint> link)
    : middle_(std::move(middle)),
      tunnel_ip_(tunnel_ip),
      link_(std::move(link)),
      reassembler_([this](std::span<const uint8_t> packet) { return stack_.Claims(packet); }) {}

Result<std::shared_ptr<TunnelForwarder>> TunnelForwarder::Create(std::shared_ptr<device::MiddleDevice> middle,
                                                                const netstack::Address& tunnel_ip, uint32_t mtu,
                                                                size_t link_queue) {
  if (!tunnel_ip.Is4()) return Failf("tunnel DNS needs an IPv4 tunnel address, not {}", tunnel_ip.ToString());
  auto link = std::make_shared<netstack::LinkEndpoint>(link_queue, mtu);
  auto forwarder = std::make_shared<TunnelForwarder>(Token{}, middle, tunnel_ip, link);
  if (auto ok = forwarder->stack_.CreateNIC(kForwarderNIC, link); !ok) {
    return Fail(Wrap(ok.error(), "failed to create tunnel NIC"));
  }
  // The /32 makes just the tunnel address local, and the default route below sends traffic for any
  // server out through this interface.
  if (auto ok = forwarder->stack_.AddAddress(kForwarderNIC, netstack::Prefix(tunnel_ip, 32)); !ok) {
    return Fail(Wrap(ok.error(), "failed to add tunnel protocol address"));
  }
  (void)forwarder->stack_.AddRoute({netstack::Prefix(netstack::Address::V4({0, 0, 0, 0}), 0), kForwarderNIC});
  // Without a device no rule is added, and replies arrive only if HandleTunnelResponse is called
  // directly.
  if (middle) {
    // The rule holds the forwarder, so a handler still running after the rule
    // is removed never sees a destroyed one. Replies come from the tunnel only.
    middle->AddRule(
        tunnel_ip, [forwarder](std::span<uint8_t> packet) { return forwarder->HandleTunnelResponse(packet); },
        device::Direction::kInbound);
  }
  return forwarder;
}

Result<std::vector<uint8_t>> TunnelForwarder::Exchange(const netstack::FullAddress& server,
                                                       std::span<const uint8_t> query_wire, const DNSMessage& query,
                                                       task::Clock::time_point deadline,
                                                       const task::Context& ctx) const {
  if (!server.address.Is4()) {
    return Fail(Wrap(Errorf("tunnel DNS reaches IPv4 servers only, not {}", server.ToString()),
                     "failed to dial tunnel"));
  }
  // Local port 0 leaves the choice of port to the stack.
  auto endpoint = stack_.DialUDP({kForwarderNIC, tunnel_ip_, 0}, {kForwarderNIC, server.address, server.port});
  if (!endpoint) return Fail(Wrap(endpoint.error(), "failed to dial tunnel"));
  // The endpoint's port stays reserved, and its replies taken from the packet
  // path, until it is destroyed at the end of this call.
  endpoint->SetDeadline(deadline);
  if (auto sent = endpoint->Write(query_wire); !sent) return Fail(Wrap(sent.error(), "failed to send query"));
  std::vector<uint8_t> buffer(kMaxReplySize);
  while (true) {
    auto n = endpoint->Read(buffer, ctx);
    if (!n) return Fail(Wrap(n.error(), "failed to read response"));
    std::span<const uint8_t> datagram(buffer.data(), *n);
    // Datagrams that do not answer this query are skipped. The deadline was set once, so they
    // cannot prolong the wait.
    if (AnswersQuery(datagram, query)) return std::vector<uint8_t>(datagram.begin(), datagram.end());
  }
}

// Returns true when the packet has been taken here, and false when it belongs to someone else and
// should go on its way.
bool TunnelForwarder::HandleTunnelResponse(std::span<uint8_t> packet) {
  // Every packet to the tunnel address passes here: only fixed header fields
  // are read before the stack's own lookup.
  if (packet.size() < netstack::kIPv4MinimumHeaderSize || packet[0] >> 4 != 4) return false;
  // Byte 9 is the IPv4 protocol field, within the header length just checked.
  if (packet[9] != netstack::kProtocolUDP) return false;
  // Only the first fragment carries the UDP ports, so a later one cannot be matched to an endpoint
  // by itself. The reassembler decides on each and hands back a datagram once it is whole.
  if (FragmentReassembler::IsFragment(packet)) {
    auto outcome = reassembler_.Offer(packet, std::chrono::steady_clock::now());
    if (outcome.datagram) link_->InjectInbound(netstack::kIPv4Protocol, *outcome.datagram);
    return outcome.consumed;
  }
  if (!stack_.Claims(packet)) return false;
  link_->InjectInbound(netstack::kIPv4Protocol, packet);
  return true;
}

void TunnelForwarder::RunSender(const task::Context& ctx) {
  logger::Debug("DNS tunnel packet sender started");
  while (auto packet = link_->ReadOutbound(ctx)) {
    if (ctx.Done()) break;
    // The device's rule holds the forwarder, so a strong reference back would keep both alive for
    // good. Once the device is gone, packets are dropped here.
    if (auto middle = middle_.lock()) middle->InjectOutbound(std::move(packet->data));
  }
  logger::Debug("DNS tunnel packet sender exiting");
  // Empties the queue, so packets left at the end are discarded and not sent later.
  while (link_->TryReadOutbound()) {
  }
}

}  // namespace korvel::engine::dns
