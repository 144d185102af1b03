/*
 * Turns a site's configured addresses into the list its peer and routes use, passing text it
 * cannot normalise through instead of reporting an error.
 */
#include "engine/peers/site_addresses.h"

#include "lib/netstack/address.h"

namespace korvel::engine::peers {

std::string NormalizeServerRouteDestination(std::string_view server_ip) {
  if (server_ip.find('/') != std::string_view::npos) return std::string(server_ip);
  auto address = netstack::Address::Parse(server_ip);
  if (!address) return std::string(server_ip);
  const netstack::Address v4 = address->Unmap();
  if (!v4.Is4()) return std::string(server_ip);
  return v4.ToString() + "/32";
}

std::vector<std::string> BuildSiteAllowedIPs(const SiteConfig& site) {
  std::vector<std::string> list;
  if (!site.server_ip.empty()) list.push_back(NormalizeServerRouteDestination(site.server_ip));
  list.insert(list.end(), site.remote_subnets.begin(), site.remote_subnets.end());
  // The suffix is added without parsing, so an alias address must not carry a prefix of its own.
  for (const Alias& alias : site.aliases) list.push_back(alias.alias_address + "/32");
  return list;
}

}  // namespace korvel::engine::peers
