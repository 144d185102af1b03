// The addresses a site's peer and routes are made of.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/peers/site_config.h"

namespace korvel::engine::peers {

// An IPv4 address without a prefix (dotted, or IPv4-mapped IPv6) becomes a
// /32 in dotted form; anything else (a prefix, IPv6, junk, "") is returned as it is.
std::string NormalizeServerRouteDestination(std::string_view server_ip);

// The site's address list, in order: the server route destination (when the
// server IP is set), every remote subnet, every alias address as a /32.
// Nothing is trimmed, checked or deduplicated.
std::vector<std::string> BuildSiteAllowedIPs(const SiteConfig& site);

}  // namespace korvel::engine::peers
