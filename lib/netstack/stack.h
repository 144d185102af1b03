// A small userspace IP stack: IPv4 with UDP and ICMPv4 echo, and UDP over IPv6 for
// IPv6 addresses that are configured (without one, IPv6 packets are dropped).
// No TCP, no forwarding, no reassembly (inbound fragments are dropped); outbound
// IPv4 datagrams larger than the link MTU are fragmented.
//
// Packets reach the stack through the LinkEndpoint of a NIC and leave through it;
// with handle_local, packets to the stack's own addresses are delivered inside it.
// All members are thread-safe. Close (or destruction) closes every endpoint; the
// endpoint handles stay valid and fail with kClosed.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/netstack/address.h"
#include "lib/netstack/endpoint.h"
#include "lib/netstack/link_endpoint.h"

namespace korvel::netstack {

namespace internal {
class StackCore;
}

struct StackOptions {
  // Deliver packets addressed to the stack's own addresses inside the stack.
  bool handle_local = true;
  // Bytes of received datagrams one endpoint holds before it drops new ones.
  size_t receive_buffer_bytes = 256 * 1024;
};

struct Route {
  Prefix destination;
  NICID nic = 0;
};

class Stack {
 public:
  explicit Stack(StackOptions options = {});
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;
  ~Stack();

  // Attaches the link as NIC id. Fails for a used id or a link attached elsewhere.
  Status CreateNIC(NICID id, std::shared_ptr<LinkEndpoint> link) const;
  // Adds an address with its prefix length to a NIC; "duplicate address" when the
  // stack has it already.
  Status AddAddress(NICID nic, const Prefix& address) const;
  Status RemoveAddress(NICID nic, const Address& address) const;
  // Routes are matched by longest prefix.
  Status AddRoute(const Route& route) const;

  // A UDP endpoint from local to remote. A local port of 0 takes a port reserved on
  // the host for the local address (see port_allocator.h). nic 0 means any NIC.
  Result<UDPEndpoint> DialUDP(const FullAddress& local, const FullAddress& remote) const;
  // A UDP endpoint bound to local that receives from any sender.
  Result<UDPEndpoint> ListenUDP(const FullAddress& local) const;
  // An ICMPv4 echo endpoint from local (its port is the echo identifier; 0 picks a
  // free one) to remote.
  Result<ICMPEndpoint> DialICMPv4(const FullAddress& local, const Address& remote) const;

  // True when an inbound packet matches the full tuple of an open endpoint: a UDP
  // datagram to a listening endpoint's address and port, or from a connected
  // endpoint's peer to its address and port; an ICMPv4 echo reply with an echo
  // endpoint's identifier from its remote address. Reads only fixed header fields.
  bool Claims(std::span<const uint8_t> packet) const;

  void Close() const;
  bool IsClosed() const;

 private:
  std::shared_ptr<internal::StackCore> core_;
};

}  // namespace korvel::netstack
