#include "engine/peers/site_endpoints.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "engine/internal/logger/logger.h"
#include "engine/internal/network/route_guard.h"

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
  if (Status claimed = network::UseEndpoints(owner, {*literal}); !claimed) {
    logger::Warn("Not using {} of site {}: {}", field, site_id, claimed.error());
    return false;
  }
  return true;
}

}  // namespace

void ClaimSiteEndpoints(SiteConfig& site, const SiteConfig* stored) {
  if (!site.endpoint.empty() && !ClaimField(site.site_id, kEndpointField, site.endpoint, stored ? &stored->endpoint : nullptr)) {
    site.endpoint = stored ? stored->endpoint : "";
  }
  if (!site.relay_endpoint.empty() &&
      !ClaimField(site.site_id, kRelayEndpointField, site.relay_endpoint, stored ? &stored->relay_endpoint : nullptr)) {
    site.relay_endpoint = stored ? stored->relay_endpoint : "";
  }

  std::vector<Address> local;
  std::erase_if(site.local_endpoints, [&](const std::string& endpoint) {
    std::optional<Address> literal = network::EndpointLiteral(endpoint);
    if (!literal) return false;
    if (auto refused = network::EndpointRefusal(*literal)) {
      logger::Warn("Not using {} of site {}: {}", kLocalEndpointsField, site.site_id, *refused);
      return true;
    }
    local.push_back(*literal);
    return false;
  });
  if (Status claimed = network::UseEndpoints(network::SiteEndpointOwner(site.site_id, kLocalEndpointsField), local);
      !claimed) {
    // A route came in between the check and the claim.
    logger::Warn("Not using {} of site {}: {}", kLocalEndpointsField, site.site_id, claimed.error());
    std::erase_if(site.local_endpoints,
                  [](const std::string& endpoint) { return network::EndpointLiteral(endpoint).has_value(); });
  }
}

Status ClaimResolvedEndpoint(int64_t site_id, std::string_view field, std::string_view resolved) {
  std::optional<Address> literal = network::EndpointLiteral(resolved);
  if (!literal) return {};
  if (Status claimed = network::UseEndpoints(network::SiteEndpointOwner(site_id, field), {*literal}); !claimed) {
    return Fail(Wrapf(claimed.error(), "not using {} of site {}", field, site_id));
  }
  return {};
}

void ReleaseSiteEndpoints(int64_t site_id) { network::ReleaseEndpointsOf(fmt::format("site {} ", site_id)); }

}  // namespace korvel::engine::peers
