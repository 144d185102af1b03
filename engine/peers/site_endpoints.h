// The addresses a site's peer sends to, claimed in the route guard
// (engine/internal/network/route_guard.h) before the site's routes are added
// and before an endpoint is written to the device, so that in neither order
// can a route take in the site's own WireGuard datagrams.
//
// LAN endpoints are not claimed up front: they lie in the subnet the site
// publishes, which every user off that LAN needs routed. The path tests
// check each datagram where it is sent, and the LAN endpoint a switch takes
// is claimed then, by where the kernel sends it.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/internal/network/route_guard.h"
#include "engine/peers/site_config.h"
#include "lib/errors/errors.h"

namespace korvel::engine::peers {

// The fields as the refusals name them.
inline constexpr std::string_view kEndpointField = "endpoint";
inline constexpr std::string_view kRelayEndpointField = "relayEndpoint";
inline constexpr std::string_view kActiveLocalEndpointField = "active LAN endpoint";
// A new source of the site that the device followed, held only by the
// device's moves (site_paths.h): it yields to every route (the peer goes
// back to the server's endpoint first).
inline constexpr std::string_view kRoamedEndpointField = "roamed endpoint";

// Claims the IP literals of the site's endpoint and relay endpoint, field by
// field. A literal that an added route holds is refused, logged with the
// site and field: the field keeps the stored site's value (the change does
// not happen), or is left out of a new site. A name is claimed once resolved
// (ClaimResolvedEndpoint); a changed one releases the field's earlier address.
void ClaimSiteEndpoints(SiteConfig& site, const SiteConfig* stored);
// Claims the "address:port" (or bare address) the site's field resolved to;
// a name is claimed by nothing. The active LAN endpoint is judged by the
// kernel's route to it.
Status ClaimResolvedEndpoint(int64_t site_id, std::string_view field, std::string_view resolved);
void ReleaseResolvedEndpoint(int64_t site_id, std::string_view field);
void ReleaseSiteEndpoints(int64_t site_id);

// What the site's fields hold now, for an update that may fail.
internal::network::EndpointClaims SiteEndpointClaims(int64_t site_id);
void RestoreSiteEndpointClaims(int64_t site_id, internal::network::EndpointClaims claims);

}  // namespace korvel::engine::peers
