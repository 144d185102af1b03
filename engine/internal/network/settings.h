// The process-wide record of the interface settings the engine has applied.
//
// One record, one read-write lock: every change holds it for writing for the
// whole change including its log line; GetSettings copies under the read lock.
// Nothing here touches the kernel (see interface.h for that).
#pragma once

#include <string>
#include <vector>

#include "engine/api/network_settings.h"
#include "lib/errors/errors.h"

namespace korvel::engine::internal::network {

using api::IPv4Route;
using api::NetworkSettings;

void SetMTU(int mtu);
void SetDNSServers(std::vector<std::string> servers);
void SetIPv4Settings(std::vector<std::string> addresses, std::vector<std::string> masks);
// Appends a secondary address; fails while no primary address is recorded, and
// keeps the record as it is when the address is recorded already.
Status AddIPv4Address(const std::string& address, const std::string& mask);
void RemoveIPv4Address(const std::string& address);
void AddIPv4IncludedRoute(const IPv4Route& route);
void RemoveIPv4IncludedRoute(const IPv4Route& route);
// Also forgets the run's routes and endpoints in the route guard (route_guard.h).
void ClearNetworkSettings();
// A copy whose lists are copies too.
NetworkSettings GetSettings();

// True when at least one address is recorded.
bool HasPrimaryAddress();
// The first recorded address, or "" when none.
std::string PrimaryAddress();

// "{DestinationAddress:10.0.0.0 SubnetMask:255.0.0.0 GatewayAddress: IsDefault:false}".
std::string FormatRoute(const IPv4Route& route);
// "[a b c]".
std::string FormatList(const std::vector<std::string>& items);

}  // namespace korvel::engine::internal::network
