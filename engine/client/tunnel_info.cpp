// What every run makes before the control channel connects: a fresh
// WireGuard key, the one shared UDP socket and the hole-punch manager over it.
#include "engine/client/client.h"
#include "engine/internal/bind/udp_socket.h"
#include "engine/internal/logger/logger.h"
#include "engine/internal/util/udp_port.h"
#include "lib/text/base64.h"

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
  std::vector<std::string> public_dns;
  std::string id;
  {
    std::shared_lock lock(config_state_.mu);
    public_dns = config_state_.tunnel.PublicDNS;
    id = config_state_.tunnel.ID;
  }
  std::shared_ptr<internal::holepunch::Manager> hole_punch =
      internal::holepunch::NewManager(*shared_bind, id, "client", text::Base64Encode(key.Public()),
                                      std::move(public_dns), options_.hole_punch);
  std::lock_guard lock(run_.mu);
  run_.shared_bind = std::move(*shared_bind);
  run_.hole_punch = std::move(hole_punch);
  return {};
}

}  // namespace korvel::engine::client
