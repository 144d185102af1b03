// Local UDP ports for the userspace stacks, reserved on the host.
//
// A stack that owns an address the host also carries (the tunnel address) takes
// the datagrams of its connections out of the packet path before the host sees
// them. If a host program used the same port, it would silently lose those
// datagrams; and two stacks on one address must never pick the same port. So
// every allocated port is a port the kernel handed out for a placeholder UDP
// socket bound to that address, held until the stack's endpoint closes. The
// kernel is thereby the one allocator every stack in the process shares.
#pragma once

#include <cstdint>

#include "lib/errors/errors.h"
#include "lib/fsutil/unique_fd.h"
#include "lib/netstack/address.h"

namespace korvel::netstack {

// Holds one port on the host until destroyed.
class PortReservation {
 public:
  PortReservation() = default;
  uint16_t port() const { return port_; }

 private:
  friend Result<PortReservation> ReservePort(const Address& address);
  PortReservation(fsutil::UniqueFd socket, uint16_t port) : socket_(std::move(socket)), port_(port) {}
  fsutil::UniqueFd socket_;
  uint16_t port_ = 0;
};

// Binds a placeholder UDP socket to (address, 0) and keeps it. The socket is bound
// with IP_FREEBIND so the reservation also works before the address is on an
// interface (the interface may be configured after the stack starts).
Result<PortReservation> ReservePort(const Address& address);

}  // namespace korvel::netstack
