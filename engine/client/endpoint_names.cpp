#include "engine/client/endpoint_names.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>

#include "engine/internal/holepunch/name_lookups.h"
#include "engine/internal/util/dns_query.h"
#include "lib/task/group.h"

namespace korvel::engine::client {
namespace {

// How long the look-ahead may take: a name's attempts, each server after
// the first joining one attempt later, and an attempt's time for each round
// of the names that start at once (a name makes room for the next once an
// attempt of it goes unanswered), so that a slow resolver still answers
// every name of a large organisation while one that never answers holds the
// batch for no longer than that.
std::chrono::milliseconds LookAheadBound(size_t names, size_t concurrent, size_t servers) {
  const internal::util::LookupOptions attempts;
  const auto rounds = static_cast<int64_t>((names + concurrent - 1) / concurrent);
  const auto later = static_cast<int64_t>(std::max<size_t>(servers, 1) - 1);
  return attempts.timeout * (attempts.attempts + later + rounds);
}

}  // namespace

peers::LookedUpNames LookUpEndpointNames(const task::Context& ctx, const std::vector<peers::SiteConfig>& sites,
                                         const std::vector<std::string>& servers, std::chrono::milliseconds bound) {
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
    const internal::holepunch::NameLookupsOptions options{.maxWaiting = names.size()};
    internal::holepunch::NameLookups lookups(options);
    if (bound == std::chrono::milliseconds::zero()) {
      bound = LookAheadBound(names.size(), std::max<size_t>(options.concurrent, 1), servers.size());
    }
    const task::Context bounded = ctx.WithTimeout(bound);
    for (const std::string& name : names) {
      pending.Add();
      lookups.Lookup(bounded, name, servers, [&, name](Result<std::string> answer) {
        {
          std::lock_guard lock(mu);
          looked_up.answers.insert_or_assign(name, std::move(answer));
        }
        pending.Done();
      });
    }
    pending.Wait();
    bounded.Cancel();
  }
  // A name the bound cut short has no answer yet, not a failure: the add
  // looks it up itself. When the caller's context ended, every add fails
  // anyway, and none waits on a lookup.
  if (!ctx.Done()) {
    std::erase_if(looked_up.answers, [](const auto& entry) {
      return !entry.second && entry.second.error().Is(ErrorCode::kDeadlineExceeded);
    });
  }
  return looked_up;
}

}  // namespace korvel::engine::client
