// The tunnel's traffic counters for the local API's status: the sums over
// every WireGuard peer of the device's own counters.
#include "engine/client/client.h"
#include "engine/internal/logger/logger.h"

namespace korvel::engine::client {

namespace logger = internal::logger;

std::pair<uint64_t, uint64_t> Client::GetTrafficStats() {
  std::shared_ptr<wireguard::Device> device;
  {
    // A snapshot under the leaf lock: a status read never waits for a stop.
    std::lock_guard lock(run_.mu);
    device = run_.data_plane.device;
  }
  if (!device) {
    logger::Debug("[TRAFFIC_DEBUG] dev is nil");
    return {0, 0};
  }
  // The counters themselves rather than the device's whole configuration
  // text: that text takes every peer's locks one after another, behind the
  // timers and every configuration change, which at thousands of busy
  // peers held a status for seconds, and it carries the private key.
  wireguard::Device::TrafficTotals totals = device->GetTrafficTotals();
  return {totals.rx_bytes, totals.tx_bytes};
}

}  // namespace korvel::engine::client
