// Socket rebind: a new operating-system socket under the run's shared UDP
// socket, for instance after the host changed networks. The shared socket
// stays, so WireGuard and hole punching keep sending from the same object.
#include "engine/client/client.h"
#include "engine/internal/bind/udp_socket.h"
#include "engine/internal/logger/logger.h"
#include "engine/internal/util/udp_port.h"

namespace korvel::engine::client {

namespace logger = internal::logger;
namespace bind = internal::bind;

Status Client::RebindSocket() {
  std::shared_ptr<bind::SharedBind> shared_bind;
  {
    std::lock_guard lock(run_.mu);
    shared_bind = run_.shared_bind;
  }
  if (!shared_bind) return Failf("shared bind is not initialized");

  Result<uint16_t> released = shared_bind->CloseSocket();
  if (!released) return Fail(Wrap(released.error(), "failed to close old socket"));
  logger::Info("Rebinding UDP socket (released port: {})", *released);

  // From here until a rebind succeeds the shared socket has no operating-
  // system socket and its readers wait.
  Result<fsutil::UniqueFd> socket = bind::OpenUDPSocket(*released, /*dual_stack=*/false);
  if (!socket) {
    logger::Warn("Could not rebind to port {}, finding new port: {}", *released, socket.error());
    Result<uint16_t> port = internal::util::FindAvailableUDPPort(options_.udp_port_first, options_.udp_port_end);
    if (!port) return Fail(Wrap(port.error(), "failed to find available UDP port"));
    socket = bind::OpenUDPSocket(*port, /*dual_stack=*/false);
    if (!socket) return Fail(Wrap(socket.error(), "failed to create new UDP socket"));
  }
  // Rebind closes the new socket when it fails.
  if (Status rebound = shared_bind->Rebind(std::move(*socket)); !rebound) {
    return Fail(Wrap(rebound.error(), "failed to rebind shared bind"));
  }
  logger::Info("Successfully rebound UDP socket on port {}", shared_bind->Port());

  if (PowerMode() == "low") {
    logger::Info("Skipping hole punch trigger due to low power mode");
  } else if (auto hole_punch = HolePunchManager()) {
    // The new socket has no NAT mapping yet: punch now and restart the
    // schedule at its shortest interval.
    (void)hole_punch->TriggerHolePunch();
    hole_punch->ResetServerHolepunchInterval();
    logger::Info("Triggered hole punch after socket rebind");
  }
  return {};
}

}  // namespace korvel::engine::client
