// A wake-up with room for one: signals while one is pending are dropped.
#pragma once

#include <atomic>

namespace korvel::engine::peers::monitor {

class WakeSignal {
 public:
  // False when a signal was pending already.
  bool Notify() { return !pending_.exchange(true); }
  // Takes the pending signal, if any.
  bool Take() { return pending_.exchange(false); }

 private:
  std::atomic<bool> pending_{false};
};

}  // namespace korvel::engine::peers::monitor
