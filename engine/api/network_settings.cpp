/*
 * Encodes the applied interface settings and their routes as JSON objects, adding keys in a fixed
 * order. Members that are unset or empty are left out, so a reader must take a missing key as "not
 * set". The settings encoder hands its two route lists to a helper, which encodes them route by
 * route.
 */
#include "engine/api/network_settings.h"

#include "lib/json/json.h"

namespace korvel::engine::api {
namespace {

json::OrderedJson Routes(const std::vector<IPv4Route>& routes) {
  json::OrderedJson list = json::OrderedJson::array();
  for (const IPv4Route& route : routes) list.push_back(ToJSON(route));
  return list;
}

}  // namespace

json::OrderedJson ToJSON(const IPv4Route& route) {
  json::OrderedJson out = json::OrderedJson::object();
  // Written even when empty, so a route object has at least this key.
  out["destination_address"] = route.DestinationAddress;
  if (!route.SubnetMask.empty()) out["subnet_mask"] = route.SubnetMask;
  if (!route.GatewayAddress.empty()) out["gateway_address"] = route.GatewayAddress;
  // The key appears only as true; its absence means false.
  if (route.IsDefault) out["is_default"] = true;
  return out;
}

json::OrderedJson ToJSON(const NetworkSettings& settings) {
  json::OrderedJson out = json::OrderedJson::object();
  if (!settings.TunnelRemoteAddress.empty()) out["tunnel_remote_address"] = settings.TunnelRemoteAddress;
  // This tests whether the optional is set, not its value: an MTU of 0 gives "mtu":0, an unset one
  // gives no key.
  if (settings.MTU) out["mtu"] = *settings.MTU;
  if (!settings.DNSServers.empty()) out["dns_servers"] = settings.DNSServers;
  if (!settings.IPv4Addresses.empty()) out["ipv4_addresses"] = settings.IPv4Addresses;
  if (!settings.IPv4SubnetMasks.empty()) out["ipv4_subnet_masks"] = settings.IPv4SubnetMasks;
  if (!settings.IPv4IncludedRoutes.empty()) out["ipv4_included_routes"] = Routes(settings.IPv4IncludedRoutes);
  if (!settings.IPv4ExcludedRoutes.empty()) out["ipv4_excluded_routes"] = Routes(settings.IPv4ExcludedRoutes);
  return out;
}

}  // namespace korvel::engine::api
