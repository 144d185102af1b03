// The packet path of one tunnel run: TUN device, middle device, WireGuard
// device, its UAPI socket and the DNS proxy. The bring-up builds one, the
// run keeps it, and Close (or a bring-up that failed) takes it down in one
// order: first what reads from the devices (UAPI clients, DNS proxy), then the
// middle device with the TUN interface, whose deletion takes the interface's
// addresses and routes with it, and last the WireGuard device, which gives its
// reference on the shared socket back.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/device/middle_device.h"
#include "engine/dns/dns_proxy.h"
#include "engine/peers/site_paths.h"
#include "lib/fsutil/unique_fd.h"
#include "lib/wireguard/device.h"
#include "lib/wireguard/tun.h"
#include "lib/wireguard/uapi.h"

namespace korvel::engine::client {

// Serves the UAPI socket of one WireGuard device: one accept task, one task
// per connection (at most kMaxConnections at once). Close stops accepting,
// ends the open connections and joins every task.
class UapiServer {
 public:
  static constexpr size_t kMaxConnections = 8;

  UapiServer(std::unique_ptr<wireguard::UapiListener> listener, std::shared_ptr<wireguard::Device> device);
  ~UapiServer();
  UapiServer(const UapiServer&) = delete;
  UapiServer& operator=(const UapiServer&) = delete;

  void Close();

 private:
  struct Connection {
    fsutil::UniqueFd shutdown_handle;  // a duplicate, to end a blocked read from Close
    std::jthread task;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void AcceptLoop();

  const std::unique_ptr<wireguard::UapiListener> listener_;
  const std::shared_ptr<wireguard::Device> device_;
  std::mutex mu_;  // guards connections_ and closed_; leaf lock
  std::vector<Connection> connections_;
  bool closed_ = false;
  std::jthread accept_;
};

struct DataPlane {
  std::string interface_name;
  // Owned here only between its creation and the middle device wrapping it.
  std::unique_ptr<wireguard::TunDevice> tun;
  std::shared_ptr<device::MiddleDevice> middle_device;
  std::shared_ptr<wireguard::Device> device;
  // What the device's roaming hooks ask; the run's peer manager keeps it.
  std::shared_ptr<peers::SitePaths> site_paths;
  std::unique_ptr<UapiServer> uapi;
  std::shared_ptr<dns::DNSProxy> dns_proxy;

  bool Empty() const { return !tun && !middle_device && !device && !site_paths && !uapi && !dns_proxy; }
  // Takes everything down in the one order and leaves the record empty.
  void Close();
};

}  // namespace korvel::engine::client
