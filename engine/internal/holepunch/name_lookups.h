// The lookups of endpoint names for tests that must not wait on a thread.
//
// Every lookup waits for the test that asked for it only as long as that
// test's context: its deadline, or the end of the test or of its site, drops
// the waiter at once. Equal names asked of the same servers share one lookup,
// a name nobody waits for any more is not looked up, and a bounded number of
// waiters is held; a lookup beyond that is refused at once, so a server that
// sends many names, or a resolver that never answers, holds a fixed amount
// of memory and delays no other name for longer than its own lookup takes.
// Lookups run on threads started while there is work, at most `concurrent`
// at once, through the engine's resolvers (util::ResolveDomainUpstream).
//
// Lock order: mu_ is a leaf; it is never held while resolving, nor while
// calling done, nor while registering on or cancelling a context.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/task/context.h"
#include "lib/task/group.h"

namespace korvel::engine::internal::holepunch {

struct NameLookupsOptions {
  size_t concurrent = 32;  // lookups running at once
  size_t maxWaiting = 4096;  // waiters held at once, running or queued
};

// The address a name resolved to (no port), or why it did not. Called once,
// on a lookup's thread, on the thread that ended the waiter's context, or on
// the caller's for a lookup refused or already ended; never under a lock of
// NameLookups.
using LookupDone = std::function<void(Result<std::string>)>;

class NameLookups {
 public:
  explicit NameLookups(NameLookupsOptions options = {});
  // Ends every waiter with "request cancelled" and joins the lookups running.
  ~NameLookups();
  NameLookups(const NameLookups&) = delete;
  NameLookups& operator=(const NameLookups&) = delete;

  // Looks `name` up through `servers` (empty: the system's resolver). done
  // gets ctx's error once ctx ends first, "too many name lookups waiting"
  // when the bound is reached. Any thread.
  void Lookup(const task::Context& ctx, const std::string& name, const std::vector<std::string>& servers,
              LookupDone done);
  // Waiters held now: those whose lookup runs or is queued.
  size_t Waiting() const;

 private:
  using Key = std::pair<std::string, std::vector<std::string>>;  // name, servers
  struct Waiter {
    task::Context ctx;
    LookupDone done;
    task::CancelRegistration registration;  // reset outside mu_
  };
  struct Entry {
    std::vector<std::shared_ptr<Waiter>> waiters;
    bool running = false;
    std::list<Key>::iterator queued;  // valid while not running
  };

  // Takes the waiter out; a queued entry left without waiters goes too.
  // Returns whether this call took it.
  bool Drop(const Key& key, const std::shared_ptr<Waiter>& waiter);
  // A lookup thread: runs queued entries until none is left.
  void Work();
  // The waiters of a finished entry, taken out with it. Requires mu_ held.
  std::vector<std::shared_ptr<Waiter>> FinishLocked(const Key& key);

  const NameLookupsOptions options_;
  mutable std::mutex mu_;  // guards the fields below; leaf lock
  std::map<Key, Entry> entries_;
  std::list<Key> queue_;  // entries not yet running, oldest first
  size_t waiting_ = 0;
  size_t workers_ = 0;
  bool stopped_ = false;
  task::TaskGroup threads_;  // the last member: joined before the fields go
};

}  // namespace korvel::engine::internal::holepunch
