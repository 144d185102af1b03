// The endpoint names of a batch of sites (a connect's, a sync's), looked up
// all at once before the sites are added, so that no add waits on the name
// server under the peer manager's lock, one name after another.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "engine/peers/site_config.h"
#include "engine/peers/wireguard_config.h"
#include "lib/task/context.h"

namespace korvel::engine::client {

// Every distinct endpoint and relay name of `sites`, looked up through
// `servers` (empty: the system's resolver) a bounded number at a time, each
// as the peer manager would. Returns once every answer is in, ctx ended or
// the batch's bound passed. A name answered, or failed (no such host, a
// refusal, no server answering any attempt), holds that; one the bound cut
// short is left out, so its site's add looks it up the ordinary way.
// `bound`, when not zero, replaces the batch's own.
peers::LookedUpNames LookUpEndpointNames(const task::Context& ctx, const std::vector<peers::SiteConfig>& sites,
                                         const std::vector<std::string>& servers,
                                         std::chrono::milliseconds bound = std::chrono::milliseconds::zero());

}  // namespace korvel::engine::client
