#include "engine/internal/holepunch/name_lookups.h"

#include <algorithm>
#include <optional>

#include "engine/internal/network/route_guard.h"
#include "engine/internal/util/resolve.h"

namespace korvel::engine::internal::holepunch {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A lookup gives up when the last of its waiters would, not before: the
// servers are asked in turn, each query sent `attempts` times, and each
// turn's share is rounded up.
util::LookupOptions BoundedBy(std::optional<Clock::time_point> deadline, size_t servers) {
  util::LookupOptions options{.check_server = network::CheckDNSServer};
  if (!deadline) return options;
  const auto turns = static_cast<int64_t>(std::max<size_t>(servers, 1) * std::max(options.attempts, 1));
  const auto left = std::chrono::ceil<milliseconds>(*deadline - Clock::now());
  options.timeout = std::clamp((left + milliseconds(turns - 1)) / turns, milliseconds(1), options.timeout);
  return options;
}

// A waiter whose time ran out by the lookup's end hears that, whether its
// context's end or the lookup's failure came first.
Result<std::string> ForWaiter(const Result<std::string>& address, const task::Context& ctx) {
  const std::optional<Clock::time_point> deadline = ctx.Deadline();
  if (address || !deadline || Clock::now() < *deadline) return address;
  return Fail(task::DeadlineExceededError());
}

}  // namespace

NameLookups::NameLookups(NameLookupsOptions options)
    : options_(options), threads_(task::Context::Background()) {}

NameLookups::~NameLookups() {
  std::vector<std::shared_ptr<Waiter>> cancelled;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (auto& [key, entry] : entries_) {
      cancelled.insert(cancelled.end(), entry.waiters.begin(), entry.waiters.end());
    }
    entries_.clear();
    queue_.clear();
    waiting_ = 0;
  }
  for (const std::shared_ptr<Waiter>& waiter : cancelled) {
    // Waits for a drop under way on another thread, which still takes mu_.
    waiter->registration.Reset();
    waiter->done(Failf("request cancelled"));
  }
  threads_.Stop();
}

void NameLookups::Lookup(const task::Context& ctx, const std::string& name, const std::vector<std::string>& servers,
                         LookupDone done) {
  if (std::optional<Error> ended = ctx.Err()) return done(Fail(*ended));
  Key key{name, servers};
  auto waiter = std::make_shared<Waiter>(Waiter{ctx, std::move(done), {}});
  // Registered before the waiter is filed: an end that comes meanwhile finds
  // nothing to drop, and the check after filing sees it.
  waiter->registration = ctx.AfterCancel([this, key, weak = std::weak_ptr(waiter)] {
    std::shared_ptr<Waiter> self = weak.lock();
    if (self && Drop(key, self)) self->done(Fail(self->ctx.ErrOrCancelled()));
  });
  bool start = false;
  std::optional<Error> refused;
  {
    std::lock_guard lock(mu_);
    if (stopped_) {
      refused = Errorf("request cancelled");
    } else if (waiting_ >= options_.maxWaiting) {
      refused = Errorf("too many name lookups waiting; not resolving {}", name);
    } else {
      auto [it, fresh] = entries_.try_emplace(key);
      if (fresh) it->second.queued = queue_.insert(queue_.end(), key);
      it->second.waiters.push_back(waiter);
      ++waiting_;
      if (fresh && workers_ < std::max<size_t>(options_.concurrent, 1)) {
        ++workers_;
        start = true;
      }
    }
  }
  if (refused) {
    waiter->registration.Reset();
    return waiter->done(Fail(*refused));
  }
  if (start && !threads_.Go([this](const task::Context&) { Work(); })) {
    std::vector<std::shared_ptr<Waiter>> stranded;
    {
      std::lock_guard lock(mu_);
      --workers_;
      if (auto it = entries_.find(key); it != entries_.end() && !it->second.running) stranded = FinishLocked(key);
    }
    for (const std::shared_ptr<Waiter>& w : stranded) {
      w->registration.Reset();
      w->done(Failf("no thread to resolve {}", name));
    }
    return;
  }
  if (ctx.Done() && Drop(key, waiter)) waiter->done(Fail(ctx.ErrOrCancelled()));
}

size_t NameLookups::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

bool NameLookups::Drop(const Key& key, const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  std::vector<std::shared_ptr<Waiter>>& waiters = it->second.waiters;
  auto found = std::find(waiters.begin(), waiters.end(), waiter);
  if (found == waiters.end()) return false;
  waiters.erase(found);
  --waiting_;
  if (waiters.empty() && !it->second.running) {
    queue_.erase(it->second.queued);
    entries_.erase(it);
  }
  return true;
}

std::vector<std::shared_ptr<NameLookups::Waiter>> NameLookups::FinishLocked(const Key& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return {};
  std::vector<std::shared_ptr<Waiter>> waiters = std::move(it->second.waiters);
  if (!it->second.running) queue_.erase(it->second.queued);
  waiting_ -= waiters.size();
  entries_.erase(it);
  return waiters;
}

void NameLookups::Work() {
  for (;;) {
    Key key;
    util::LookupOptions bounded;
    {
      std::lock_guard lock(mu_);
      if (stopped_ || queue_.empty()) {
        --workers_;
        return;
      }
      key = std::move(queue_.front());
      queue_.pop_front();
      Entry& entry = entries_.at(key);
      entry.running = true;
      std::optional<Clock::time_point> latest;
      for (const std::shared_ptr<Waiter>& waiter : entry.waiters) {
        std::optional<Clock::time_point> deadline = waiter->ctx.Deadline();
        if (!deadline) {
          latest.reset();
          break;
        }
        latest = latest ? std::max(*latest, *deadline) : *deadline;
      }
      bounded = BoundedBy(latest, key.second.size());
    }
    Result<std::string> address = util::ResolveDomainUpstream(key.first, key.second, bounded);
    std::vector<std::shared_ptr<Waiter>> waiters;
    {
      std::lock_guard lock(mu_);
      waiters = FinishLocked(key);
    }
    for (const std::shared_ptr<Waiter>& waiter : waiters) {
      waiter->registration.Reset();
      waiter->done(ForWaiter(address, waiter->ctx));
    }
  }
}

}  // namespace korvel::engine::internal::holepunch
