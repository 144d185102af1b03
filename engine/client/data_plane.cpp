/*
 * Serves WireGuard's UAPI socket and takes the tunnel's parts down in a fixed order. One thread
 * accepts connections and starts another for each one it keeps; it shares the connection list and
 * the closed flag with Close under mu_. DataPlane::Close stops this server first, because its
 * threads call into the device, and closes the device after the network parts.
 */
#include "engine/client/data_plane.h"

#include <fcntl.h>
#include <sys/socket.h>

#include "engine/internal/logger/logger.h"
#include "lib/task/thread.h"

namespace korvel::engine::client {

namespace logger = internal::logger;

UapiServer::UapiServer(std::unique_ptr<wireguard::UapiListener> listener, std::shared_ptr<wireguard::Device> device)
    : listener_(std::move(listener)), device_(std::move(device)) {
  Result<std::jthread> accept = task::StartThread("UAPI accept", [this] { AcceptLoop(); });
  if (!accept) {
    // The tunnel works without it; closing removes the socket, so `wg`
    // finds no device rather than one that never answers.
    logger::Error("Not serving UAPI: {}", accept.error());
    listener_->Close();
    return;
  }
  accept_ = std::move(*accept);
}

UapiServer::~UapiServer() { Close(); }

void UapiServer::AcceptLoop() {
  for (;;) {
    // Ends when Close closes the listener.
    Result<fsutil::UniqueFd> accepted = listener_->Accept();
    if (!accepted) return;
    // A second descriptor for the same socket: the handler takes the first, and Close calls
    // shutdown through this one to wake it.
    fsutil::UniqueFd handle(::fcntl(accepted->get(), F_DUPFD_CLOEXEC, 0));
    // Declared before the lock, so it is destroyed after the lock is released and its joins do not
    // hold mu_.
    std::vector<Connection> finished;
    std::lock_guard lock(mu_);
    if (closed_) return;
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    if (!handle || connections_.size() >= kMaxConnections) {
      logger::Warn("Refusing a UAPI connection: too many open at once");
      continue;  // the accepted descriptor closes here
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto connection = std::make_shared<fsutil::UniqueFd>(std::move(*accepted));
    Result<std::jthread> task = task::StartThread("UAPI connection", [device = device_, connection, done] {
      device->IpcHandle(std::move(*connection));
      done->store(true);
    });
    if (!task) {
      logger::Error("Refusing a UAPI connection: {}", task.error());
      continue;  // the connection closes here
    }
    connections_.push_back({std::move(handle), std::move(*task), std::move(done)});
    // finished joins here, each already at its end.
  }
}

void UapiServer::Close() {
  std::vector<Connection> connections;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  listener_->Close();
  // mu_ must not be held here, as AcceptLoop takes it before it can see closed_ and return.
  // accept_ is not joinable if its thread never started.
  if (accept_.joinable()) accept_.join();
  {
    std::lock_guard lock(mu_);
    connections.swap(connections_);
  }
  // Without the shutdown, the joins below could wait for clients to hang up.
  for (Connection& connection : connections) ::shutdown(connection.shutdown_handle.get(), SHUT_RDWR);
  connections.clear();  // joins
}

// Each part is reset once handled, so a second call finds nothing left to do.
void DataPlane::Close() {
  if (uapi) {
    uapi->Close();
    uapi.reset();
  }
  if (dns_proxy) {
    logger::Debug("Stopping DNS proxy");
    dns_proxy->Stop();
    dns_proxy.reset();
  }
  if (middle_device) {
    logger::Debug("Closing MiddleDevice");
    if (Status closed = middle_device->Close(); !closed) logger::Warn("Failed to close MiddleDevice: {}", closed.error());
    middle_device.reset();
  } else if (tun) {
    logger::Debug("Closing TUN device directly (no MiddleDevice)");
    if (Status closed = tun->Close(); !closed) logger::Warn("Failed to close TUN device: {}", closed.error());
  }
  tun.reset();
  if (device) {
    logger::Debug("Closing WireGuard device");
    device->Close();
    device.reset();
  }
  site_paths.reset();
}

}  // namespace korvel::engine::client
