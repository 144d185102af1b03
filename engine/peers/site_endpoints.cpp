/*
 * Keeps the route guard's claims in step with the endpoints of each site. Each claim is held under
 * an owner name made of the site id and the field, so one field can be replaced or released
 * without touching the others. Literals are claimed straight from the configuration; names pass
 * through here unclaimed and are claimed by ClaimResolvedEndpoint once an address is known. The
 * functions for a whole site work on the common prefix of its owner names.
 */
#include "engine/peers/site_endpoints.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "engine/internal/logger/logger.h"

namespace korvel::engine::peers {
namespace {

namespace logger = internal::logger;
namespace network = internal::network;
using netstack::Address;

// Claims one single-valued field; false when refused.
bool ClaimField(int64_t site_id, std::string_view field, const std::string& value, const std::string* stored) {
  const std::string owner = network::SiteEndpointOwner(site_id, field);
  std::optional<Address> literal = network::EndpointLiteral(value);
  if (!literal) {
    // A name keeps what it resolved to until it changes.
    if (!stored || *stored != value) network::ReleaseEndpoints(owner);
    return true;
  }
  // On refusal the caller puts the field's stored value back.
  if (Status claimed = network::UseEndpoints(owner, {*literal}); !claimed) {
    logger::Warn("Not using {} of site {}: {}", field, site_id, claimed.error());
    return false;
  }
  return true;
}

// The prefix of every owner name of the site's fields.
std::string SiteOwners(int64_t site_id) { return fmt::format("site {} ", site_id); }

}  // namespace

// Edits `site` in place, so callers must use its endpoints only after this returns. With no stored
// site a refused field ends up empty; the two fields are judged independently, so one may be
// refused while the other is taken.
void ClaimSiteEndpoints(SiteConfig& site, const SiteConfig* stored) {
  if (!site.endpoint.empty() && !ClaimField(site.site_id, kEndpointField, site.endpoint, stored ? &stored->endpoint : nullptr)) {
    site.endpoint = stored ? stored->endpoint : "";
  }
  if (!site.relay_endpoint.empty() &&
      !ClaimField(site.site_id, kRelayEndpointField, site.relay_endpoint, stored ? &stored->relay_endpoint : nullptr)) {
    site.relay_endpoint = stored ? stored->relay_endpoint : "";
  }
}

Status ClaimResolvedEndpoint(int64_t site_id, std::string_view field, std::string_view resolved) {
  std::optional<Address> literal = network::EndpointLiteral(resolved);
  // A name counts as success, and any claim the field already holds is left alone.
  if (!literal) return {};
  const std::string owner = network::SiteEndpointOwner(site_id, field);
  Status claimed = field == kActiveLocalEndpointField ? network::UseLanEndpoint(owner, *literal)
                                                       : network::UseEndpoints(owner, {*literal});
  if (!claimed) {
    return Fail(Wrapf(claimed.error(), "not using {} of site {}", field, site_id));
  }
  return {};
}

void ReleaseResolvedEndpoint(int64_t site_id, std::string_view field) {
  network::ReleaseEndpoints(network::SiteEndpointOwner(site_id, field));
}

// The prefix ends in a space, so releasing "site 1 " does not match the owners of site 12.
void ReleaseSiteEndpoints(int64_t site_id) { network::ReleaseEndpointsOf(SiteOwners(site_id)); }

network::EndpointClaims SiteEndpointClaims(int64_t site_id) { return network::ClaimsOf(SiteOwners(site_id)); }

// Takes the claims by value and moves them on, so a saved snapshot can be handed over once with
// std::move.
void RestoreSiteEndpointClaims(int64_t site_id, network::EndpointClaims claims) {
  network::RestoreClaimsOf(SiteOwners(site_id), std::move(claims));
}

}  // namespace korvel::engine::peers
