#include "engine/internal/holepunch/name_lookups.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "engine/internal/network/route_guard.h"
#include "engine/internal/util/resolve.h"

namespace korvel::engine::internal::holepunch {
namespace {

using Clock = std::chrono::steady_clock;

// Lookups through the system's resolver running at once, a thread each.
constexpr size_t kSystemLookupThreads = 32;
// Lookups through the engine's resolvers running at once, those that
// linger included: a place in a table each, the sockets shared.
constexpr size_t kMaxRunning = 4096;

// A waiter whose time ran out by the lookup's end hears that, whether its
// context's end or the lookup's failure came first.
Result<std::string> ForWaiter(const Result<std::string>& address, const task::Context& ctx) {
  const std::optional<Clock::time_point> deadline = ctx.Deadline();
  if (address || !deadline || Clock::now() < *deadline) return address;
  return Fail(task::DeadlineExceededError());
}

}  // namespace

struct NameLookups::Running {
  Running(const Key& k, std::optional<Clock::time_point> deadline, std::shared_ptr<util::ServerSockets> sockets)
      : key(k),
        lookup(k.first, k.second,
               {.check_server = network::CheckDNSServer, .deadline = deadline, .sockets = std::move(sockets)}) {}
  const Key key;
  util::UpstreamLookup lookup;
};

NameLookups::NameLookups(NameLookupsOptions options)
    : options_(options), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), threads_(task::Context::Background()) {}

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
  Wake();
  for (const std::shared_ptr<Waiter>& waiter : cancelled) {
    // Waits for a drop under way on another thread, which still takes mu_.
    waiter->registration.Reset();
    waiter->done(Failf("request cancelled"));
  }
  threads_.Stop();
}

void NameLookups::Wake() {
  const uint64_t one = 1;
  if (wake_.valid()) (void)!::write(wake_.get(), &one, sizeof one);
}

void NameLookups::Lookup(const task::Context& ctx, const std::string& name, const std::vector<std::string>& servers,
                         LookupDone done) {
  if (std::optional<Error> ended = ctx.Err()) return done(Fail(*ended));
  // A name nobody answered lately fails at once, queued behind no other.
  if (!servers.empty()) {
    if (std::optional<Result<std::string>> known = util::AnswerWithoutAsking(name, servers)) return done(*known);
  }
  Key key{name, servers};
  auto waiter = std::make_shared<Waiter>(Waiter{ctx, std::move(done), {}});
  // Registered before the waiter is filed: an end that comes meanwhile finds
  // nothing to drop, and the check after filing sees it.
  waiter->registration = ctx.AfterCancel([this, key, weak = std::weak_ptr(waiter)] {
    std::shared_ptr<Waiter> self = weak.lock();
    if (self && Drop(key, self)) self->done(Fail(self->ctx.ErrOrCancelled()));
  });
  bool start = false;
  bool fresh = false;
  std::optional<Error> refused;
  {
    std::lock_guard lock(mu_);
    if (stopped_) {
      refused = Errorf("request cancelled");
    } else if (waiting_ >= options_.maxWaiting) {
      refused = Errorf("too many name lookups waiting; not resolving {}", name);
    } else if (!wake_.valid()) {
      refused = Errorf("no thread to resolve {}", name);
    } else {
      auto [it, added] = entries_.try_emplace(key);
      fresh = added;
      if (fresh) it->second.queued = queue_.insert(queue_.end(), key);
      it->second.waiters.push_back(waiter);
      ++waiting_;
      start = fresh && !std::exchange(looping_, true);
    }
  }
  if (refused) {
    waiter->registration.Reset();
    return waiter->done(Fail(*refused));
  }
  if (start && !threads_.Go([this](const task::Context&) { Loop(); })) {
    std::vector<std::shared_ptr<Waiter>> stranded;
    {
      std::lock_guard lock(mu_);
      looping_ = false;
      if (auto it = entries_.find(key); it != entries_.end() && !it->second.running) stranded = FinishLocked(key);
    }
    for (const std::shared_ptr<Waiter>& w : stranded) {
      w->registration.Reset();
      w->done(Failf("no thread to resolve {}", name));
    }
    return;
  }
  if (fresh) Wake();
  if (ctx.Done() && Drop(key, waiter)) waiter->done(Fail(ctx.ErrOrCancelled()));
}

size_t NameLookups::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

bool NameLookups::Drop(const Key& key, const std::shared_ptr<Waiter>& waiter) {
  bool abandoned = false;
  {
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
    } else {
      abandoned = waiters.empty();
    }
  }
  // The loop frees the lookup's room for the next name.
  if (abandoned) Wake();
  return true;
}

std::vector<std::shared_ptr<NameLookups::Waiter>> NameLookups::FinishLocked(const Key& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return {};
  std::vector<std::shared_ptr<Waiter>> waiters = std::move(it->second.waiters);
  if (it->second.running) {
    --running_;
    if (key.second.empty()) --systemRunning_;
  } else {
    queue_.erase(it->second.queued);
  }
  waiting_ -= waiters.size();
  entries_.erase(it);
  return waiters;
}

void NameLookups::Finish(const Key& key, const Result<std::string>& address) {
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

std::vector<std::pair<NameLookups::Key, std::optional<Clock::time_point>>> NameLookups::StartLocked() {
  std::vector<std::pair<Key, std::optional<Clock::time_point>>> started;
  while (!queue_.empty()) {
    const bool system = queue_.front().second.empty();
    if (system && systemRunning_ >= kSystemLookupThreads) break;
    // Those a server let go unanswered for an attempt leave room: a fresh
    // name waits behind none that are dead.
    if (running_ - lingering_ >= std::max<size_t>(options_.concurrent, 1) || running_ >= kMaxRunning) break;
    Key key = std::move(queue_.front());
    queue_.pop_front();
    Entry& entry = entries_.at(key);
    entry.running = true;
    ++running_;
    if (system) ++systemRunning_;
    // A lookup gives up when the last of its waiters would, not before.
    std::optional<Clock::time_point> latest;
    for (const std::shared_ptr<Waiter>& waiter : entry.waiters) {
      std::optional<Clock::time_point> deadline = waiter->ctx.Deadline();
      if (!deadline) {
        latest.reset();
        break;
      }
      latest = latest ? std::max(*latest, *deadline) : *deadline;
    }
    started.emplace_back(std::move(key), latest);
  }
  return started;
}

void NameLookups::LookUpOnSystem(const Key& key) {
  Finish(key, util::ResolveDomainUpstream(key.first, {}));
  Wake();
}

void NameLookups::Loop() {
  // Every lookup's queries go out on these, and its replies come back on them.
  const auto sockets = std::make_shared<util::ServerSockets>();
  std::list<Running> lookups;
  for (;;) {
    std::vector<std::pair<Key, std::optional<Clock::time_point>>> started;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      // Lookups nobody waits for any more end here, making room.
      for (auto it = lookups.begin(); it != lookups.end();) {
        auto entry = entries_.find(it->key);
        if (entry != entries_.end() && !entry->second.waiters.empty()) {
          ++it;
          continue;
        }
        if (entry != entries_.end()) FinishLocked(it->key);
        it = lookups.erase(it);
      }
      lingering_ = static_cast<size_t>(
          std::count_if(lookups.begin(), lookups.end(), [](const Running& r) { return r.lookup.Lingering(); }));
      started = StartLocked();
    }
    for (auto& [key, deadline] : started) {
      if (!key.second.empty()) {
        lookups.emplace_back(key, deadline, sockets);
      } else if (!threads_.Go([this, key](const task::Context&) { LookUpOnSystem(key); })) {
        Finish(key, Failf("no thread to resolve {}", key.first));
      }
    }
    bool finished = false;
    for (auto it = lookups.begin(); it != lookups.end();) {
      if (!it->lookup.Finished()) {
        ++it;
        continue;
      }
      Finish(it->key, it->lookup.Outcome());
      it = lookups.erase(it);
      finished = true;
    }
    // Room made: the queue is looked at again before waiting.
    if (finished) continue;

    pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {sockets->fd(), POLLIN, 0}};
    std::optional<Clock::time_point> due;
    for (const Running& running : lookups) {
      due = std::min(due.value_or(running.lookup.Due()), running.lookup.Due());
    }
    int wait = -1;
    if (due) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()).count();
      wait = static_cast<int>(std::clamp<int64_t>(left, 0, 60000));
    }
    if (::poll(fds, lookups.empty() ? 1 : 2, wait) < 0 && errno != EINTR) continue;
    if (fds[0].revents != 0) {
      uint64_t count = 0;
      (void)!::read(wake_.get(), &count, sizeof count);
    }
    if (!lookups.empty() && fds[1].revents != 0) sockets->Read();
    for (Running& running : lookups) running.lookup.Update();
  }
}

}  // namespace korvel::engine::internal::holepunch
