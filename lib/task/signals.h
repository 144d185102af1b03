// The process's signal context: the first SIGINT or SIGTERM cancels it,
// later ones are absorbed.
#pragma once

#include <csignal>
#include <memory>

#include "lib/task/context.h"

namespace korvel::task {

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread it
// starts afterwards) and takes them on one signal thread. Make it in main
// before any other thread starts. The destructor stops the signal thread and
// restores the old mask; a pending signal then acts as usual.
class SignalContext {
 public:
  SignalContext();
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const Context& context() const { return context_; }
  // The signal that cancelled the context, or 0.
  int Received() const;

 private:
  struct Impl;
  Context context_;
  std::unique_ptr<Impl> impl_;
};

// The signals a child process must get back: call between fork and exec, or
// use with posix_spawnattr_setsigmask/setsigdefault. Empty mask, default handlers
// for every catchable signal.
void ResetSignalsForChild();
// A full signal set for posix_spawnattr_setsigdefault.
sigset_t AllSignals();

}  // namespace korvel::task
