// The interface settings the engine has applied, as the status reply reports
// them under "networkSettings". The process-wide record lives with the host
// networking code; the local API sees it only through a snapshot function
// (API::SetNetworkSettingsSource) and encodes the copy it gets.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/json/json_fwd.h"

namespace korvel::engine::api {

struct IPv4Route {
  std::string DestinationAddress;  // dotted network address
  std::string SubnetMask;          // dotted mask
  std::string GatewayAddress;
  bool IsDefault = false;

  bool operator==(const IPv4Route&) const = default;
};

struct NetworkSettings {
  std::string TunnelRemoteAddress;
  std::optional<int> MTU;  // written whenever set, also when 0
  std::vector<std::string> DNSServers;
  std::vector<std::string> IPv4Addresses;
  std::vector<std::string> IPv4SubnetMasks;
  std::vector<IPv4Route> IPv4IncludedRoutes;
  std::vector<IPv4Route> IPv4ExcludedRoutes;

  bool operator==(const NetworkSettings&) const = default;
};

// Returns an independent copy of the current settings; it must not block on
// anything but the settings' own lock.
using NetworkSettingsSource = std::function<NetworkSettings()>;

// Every member is omitted when empty, so an empty record is "{}".
json::OrderedJson ToJSON(const IPv4Route& route);
json::OrderedJson ToJSON(const NetworkSettings& settings);

}  // namespace korvel::engine::api
