// Test support: a real userspace WireGuard device on in-memory edges, its
// peers as its UAPI "get" text reports them, and site keys.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/internal/logger/log_capture_test_support.h"
#include "engine/peers/route_choice.h"
#include "lib/wireguard/device.h"
#include "lib/wireguard/keys.h"

namespace korvel::engine::peers::testing {

// One peer of the device as the UAPI get text reports it.
struct DevicePeer {
  std::string endpoint;  // "" when none
  int keepalive = -1;
  std::vector<std::string> allowed_ips;  // in the device's order
};

// The peers of any device, keyed by the peer's base64 public key.
std::map<std::string, DevicePeer> PeersOf(wireguard::Device& device);

class TestDevice {
 public:
  TestDevice();
  ~TestDevice();
  wireguard::Device& device() { return *device_; }
  const std::shared_ptr<wireguard::Device>& shared() const { return device_; }
  // Keyed by the peer's base64 public key.
  std::map<std::string, DevicePeer> Peers();
  // The device's private key as hex, "" when none.
  std::string PrivateKeyHex();

 private:
  std::shared_ptr<wireguard::Device> device_;
};

// A fresh public key in standard base64, as the control server sends it.
std::string NewSiteKey();

using internal::logger::testing::LogCapture;

// A site's path, connected directly or through its relay, at a round trip.
constexpr ConnectionQuality Direct(int rtt_ms) { return {true, false, std::chrono::milliseconds(rtt_ms)}; }
constexpr ConnectionQuality Relayed(int rtt_ms) { return {true, true, std::chrono::milliseconds(rtt_ms)}; }

}  // namespace korvel::engine::peers::testing
