#include "engine/client/endpoint_names.h"

#include <mutex>
#include <set>

#include "engine/internal/holepunch/name_lookups.h"
#include "lib/task/group.h"

namespace korvel::engine::client {

peers::LookedUpNames LookUpEndpointNames(const task::Context& ctx, const std::vector<peers::SiteConfig>& sites,
                                         const std::vector<std::string>& servers) {
  std::set<std::string> names;
  for (const peers::SiteConfig& site : sites) {
    if (site.public_key.empty()) continue;  // such a site gets no peer
    for (std::string& name : peers::EndpointNames(site)) names.insert(std::move(name));
  }
  peers::LookedUpNames looked_up{.servers = servers, .answers = {}};
  if (names.empty()) return looked_up;

  std::mutex mu;  // guards looked_up.answers
  task::WaitGroup pending;
  {
    // Room for the whole batch: none of its names is refused for the bound.
    internal::holepunch::NameLookups lookups({.maxWaiting = names.size()});
    for (const std::string& name : names) {
      pending.Add();
      lookups.Lookup(ctx, name, servers, [&, name](Result<std::string> answer) {
        {
          std::lock_guard lock(mu);
          looked_up.answers.insert_or_assign(name, std::move(answer));
        }
        pending.Done();
      });
    }
    pending.Wait();
  }
  return looked_up;
}

}  // namespace korvel::engine::client
