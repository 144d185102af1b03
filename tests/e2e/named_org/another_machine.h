// The scenario's stand-ins for other machines (the sites' LAN hosts, the
// name server) run in the test's process, on the CPU that the engine and
// any load keep busy. Another machine's answers would not wait for that CPU,
// or the engine's bounds would judge the load rather than the engine.
#pragma once

#include <pthread.h>
#include <sched.h>

namespace korvel::e2e {

// Runs the calling thread ahead of this machine's other work (real-time);
// false when the system refuses it.
inline bool RunAsAnotherMachine() {
  const sched_param prompt{.sched_priority = 1};
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &prompt) == 0;
}

}  // namespace korvel::e2e
