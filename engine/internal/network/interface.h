// The tunnel interface's addresses and routes in the kernel, mirrored into the
// process-wide record (settings.h).
//
// An address or route is recorded only after the kernel accepted it, so the
// record never shows what failed. A route is deleted only through its interface:
// without a name the kernel would take any route to that destination, perhaps one
// the engine never added, so an empty name skips the kernel step with a log line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace korvel::engine::internal::network {

// The metric of every route while local routes are preferred, so the host's own
// routes to the same destinations win.
inline constexpr uint32_t kPreferLocalRoutesMetric = 9999;

// Set once at the start of a tunnel run, before its first route operation.
void SetPreferLocalRoutes(bool prefer);
bool PreferLocalRoutes();

// "100.64.0.5" -> "100.64.0.5/32", "fd00::1" -> "fd00::1/128"; a prefix stays as it is.
Result<std::string> NormalizeTunnelIP(std::string_view tunnel_ip);

// Records the one address with its mask and the MTU; with a name also adds the
// address to the interface and sets the link up. Its subnet is not routed yet.
Status ConfigureInterface(const std::string& interface_name, const std::string& tunnel_ip, int mtu);
// Routes the subnet of the tunnel address, through the route checks: called
// once the sites have claimed their endpoints, so that a subnet holding one
// (a server's "/1") is the route refused, not the site.
Status RouteTunnelSubnet(const std::string& interface_name, const std::string& tunnel_ip);
// A secondary address's subnet is routed at once: the exit node claims its
// endpoint before its address goes on.
Status AddSecondaryAddress(const std::string& interface_name, const std::string& prefix);
Status RemoveSecondaryAddress(const std::string& interface_name, const std::string& prefix);

// Record only.
Status AddRouteForNetworkConfigWithGateway(const std::string& prefix, const std::string& gateway);
Status RemoveRouteForNetworkConfigWithGateway(const std::string& prefix, const std::string& gateway);

// With an empty name these do nothing. The source is recorded as the route's
// gateway text; the kernel route goes through the interface.
Status AddRouteForServerIPWithSource(const std::string& destination, const std::string& interface_name,
                                     const std::string& source);
Status RemoveRouteForServerIPWithSource(const std::string& destination,
                                        const std::string& interface_name, const std::string& source);

// Per prefix (trimmed, empty ones skipped); failures are logged, the result is
// always success. The source is not used.
Status AddRoutesWithSource(const std::vector<std::string>& prefixes, const std::string& interface_name,
                           const std::string& source);
Status RemoveRoutes(const std::vector<std::string>& prefixes, const std::string& interface_name);

// Kernel only.
Status LinuxAddRoute(const std::string& destination, const std::string& gateway,
                     const std::string& interface_name);
Status LinuxRemoveRoute(const std::string& destination, const std::string& interface_name);

}  // namespace korvel::engine::internal::network
