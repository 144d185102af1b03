// The lookups of endpoint names for tests that must not wait on a thread.
//
// Every lookup waits for the test that asked for it only as long as that
// test's context: its deadline, or the end of the test or of its site, drops
// the waiter at once. Equal names asked of the same servers share one lookup,
// a name nobody waits for any more is not looked up, and a bounded number of
// waiters is held; a lookup beyond that is refused at once, so a server that
// sends many names holds a fixed amount of memory.
//
// Lookups through the engine's resolvers run side by side on one thread
// (util::UpstreamLookup: short attempts, a short memory of names nobody
// answered), over sockets they share (util::ServerSockets); at most
// `concurrent` start at once, and one a server let go unanswered for an
// attempt makes room for the next: a name whose resolver never answers holds
// a place in a table for its attempts, not a socket or a thread, and delays
// no other name. A name nobody answered lately fails at once.
// Lookups through the system's resolver (no servers) block: each runs on a
// thread of its own, a few at once within the same `concurrent`.
//
// Lock order: mu_ is a leaf; it is never held while resolving, nor while
// calling done, nor while registering on or cancelling a context.
#pragma once

#include <cstddef>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/fsutil/unique_fd.h"
#include "lib/task/context.h"
#include "lib/task/group.h"

namespace korvel::engine::internal::holepunch {

struct NameLookupsOptions {
  // Lookups in their first attempt at once through the engine's resolvers;
  // through the system's, the bound of its threads too.
  size_t concurrent = 256;
  // Waiters held at once, running or queued: room for the two sides of as
  // many rapid tests as the path monitor runs at once.
  size_t maxWaiting = 131072;
};

// The address a name resolved to (no port), or why it did not. Called once,
// on a lookup's thread, on the thread that ended the waiter's context, or on
// the caller's for a lookup refused or already ended; never under a lock of
// NameLookups.
using LookupDone = std::function<void(Result<std::string>)>;

class NameLookups {
 public:
  explicit NameLookups(NameLookupsOptions options = {});
  // Ends every waiter with "request cancelled" and joins the lookup threads.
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
  // A lookup the loop runs; owned by the loop's thread.
  struct Running;

  // Takes the waiter out; a queued entry left without waiters goes too, and
  // a running one is left to the loop to end. Returns whether this call took it.
  bool Drop(const Key& key, const std::shared_ptr<Waiter>& waiter);
  // The loop's thread: starts queued entries, waits on their sockets and
  // hands their answers over, until stopped.
  void Loop();
  // Starts the entries the queue holds while there is room. Requires mu_ held.
  std::vector<std::pair<Key, std::optional<std::chrono::steady_clock::time_point>>> StartLocked();
  // A system lookup on a thread of its own.
  void LookUpOnSystem(const Key& key);
  // Ends the entry with the answer: its waiters hear it.
  void Finish(const Key& key, const Result<std::string>& address);
  // The waiters of a finished entry, taken out with it. Requires mu_ held.
  std::vector<std::shared_ptr<Waiter>> FinishLocked(const Key& key);
  // Makes the loop look again.
  void Wake();

  const NameLookupsOptions options_;
  fsutil::UniqueFd wake_;  // eventfd the loop waits on besides its sockets
  mutable std::mutex mu_;  // guards the fields below; leaf lock
  std::map<Key, Entry> entries_;
  std::list<Key> queue_;  // entries not yet running, oldest first
  size_t waiting_ = 0;
  size_t running_ = 0;  // entries running, on the loop or on a thread
  size_t lingering_ = 0;  // of them, those on the loop a server let go unanswered for an attempt
  size_t systemRunning_ = 0;  // of them, those on a thread
  bool looping_ = false;  // the loop's thread runs
  bool stopped_ = false;
  task::TaskGroup threads_;  // the last member: joined before the fields go
};

}  // namespace korvel::engine::internal::holepunch
