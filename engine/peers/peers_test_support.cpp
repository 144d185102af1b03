/*
 * Sets up the device the peer tests run on and reads its state back from the key=value lines of
 * IpcGet, so expectations rest on the device's own report. Public keys are turned from hex into
 * base64 to match the form the sites store.
 */
#include "engine/peers/peers_test_support.h"


#include <sstream>

#include "engine/internal/logger/logger.h"
#include "lib/wireguard/testing/channel.h"
#include "lib/text/base64.h"

namespace korvel::engine::peers::testing {
namespace {

// A key that does not parse keeps its text behind a "?", which is no base64 character, so it
// cannot be mistaken for a real key.
std::string HexToBase64(const std::string& hex) {
  auto bytes = wireguard::KeyFromHex(hex);
  return bytes ? text::Base64Encode(*bytes) : "?" + hex;
}

}  // namespace

TestDevice::TestDevice() {
  auto network = wireguard::testing::ChannelNetwork::Create();
  auto bind = network->NewBind(*wireguard::IpAddress::Parse("192.0.2.100"));
  device_ = wireguard::Device::Create(std::make_shared<wireguard::testing::ChannelTun>(), bind);
}

// Closes explicitly, since a table under test may hold the shared pointer as well.
TestDevice::~TestDevice() { device_->Close(); }

std::map<std::string, DevicePeer> TestDevice::Peers() { return PeersOf(*device_); }

std::map<std::string, DevicePeer> PeersOf(wireguard::Device& device) {
  std::map<std::string, DevicePeer> peers;
  auto text = device.IpcGet();
  if (!text) return peers;
  std::istringstream lines(*text);
  DevicePeer* current = nullptr;
  for (std::string line; std::getline(lines, line);) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    if (key == "public_key") {
      // Opens a peer that the lines below belong to until the next public_key. Lines before the
      // first one describe the device and are dropped, as current is still null.
      current = &peers[HexToBase64(value)];
    } else if (current && key == "endpoint") {
      current->endpoint = value;
    } else if (current && key == "persistent_keepalive_interval") {
      current->keepalive = std::stoi(value);
    } else if (current && key == "allowed_ip") {
      current->allowed_ips.push_back(value);
    }
  }
  return peers;
}

std::string TestDevice::PrivateKeyHex() {
  auto text = device_->IpcGet();
  if (!text) return "";
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    // 12 is the length of "private_key=".
    if (line.rfind("private_key=", 0) == 0) return line.substr(12);
  }
  return "";
}

std::string NewSiteKey() { return text::Base64Encode(wireguard::PrivateKey::Generate().Public()); }

}  // namespace korvel::engine::peers::testing
