// What every run makes before the control channel connects: a fresh
// WireGuard key and the one shared UDP socket.
#include "engine/client/client.h"
#include "engine/internal/bind/udp_socket.h"
#include "engine/internal/logger/logger.h"
#include "engine/internal/util/udp_port.h"

namespace korvel::engine::client {

namespace logger = internal::logger;
namespace bind = internal::bind;

Status Client::InitTunnelInfo() {
  const wireguard::PrivateKey key = wireguard::PrivateKey::Generate();
  {
    std::lock_guard lock(run_.mu);
    run_.private_key = key;
  }

  auto port = internal::util::FindAvailableUDPPort(options_.udp_port_first, options_.udp_port_end);
  if (!port) return Fail(Wrap(port.error(), "failed to find available UDP port"));
  auto socket = bind::OpenUDPSocket(*port, /*dual_stack=*/true);
  if (!socket) return Fail(Wrap(socket.error(), "failed to create UDP socket"));
  // New closes the socket when it fails.
  auto shared_bind = bind::SharedBind::New(std::move(*socket));
  if (!shared_bind) return Fail(Wrap(shared_bind.error(), "failed to create shared bind"));

  // The WireGuard device takes its own reference when its bind is made
  // (NewDeviceBind), so the engine holds just this one.
  logger::Info("Created shared UDP socket on port {} (refcount: {})", (*shared_bind)->Port(),
               (*shared_bind)->GetRefCount());
  {
    std::lock_guard lock(run_.mu);
    run_.shared_bind = std::move(*shared_bind);
  }

  // The hole-punch manager over the socket, with the device id, the public
  // key and the public DNS servers, joins here.
  return {};
}

}  // namespace korvel::engine::client
