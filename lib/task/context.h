// Cancellation tree with deadlines and causes.
//
// A Context is a cheap, copyable handle to shared state. Cancelling a context
// cancels every context derived from it; a deadline cancels it by itself with
// ErrorCode::kDeadlineExceeded. All members are thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "lib/errors/errors.h"

namespace korvel::task {

using Clock = std::chrono::steady_clock;

namespace internal {
struct ContextState;
}

// Unregisters an AfterCancel callback when destroyed (or on Reset). Moving only.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept;
  CancelRegistration& operator=(CancelRegistration&&) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();
  // Unregisters; waits for the callback to finish when it is running on another thread.
  void Reset();

 private:
  friend class Context;
  CancelRegistration(std::weak_ptr<internal::ContextState> state, uint64_t id);
  std::weak_ptr<internal::ContextState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // A context that is never cancelled by itself.
  static Context Background();

  // A child that is cancelled with this context, or on its own by Cancel.
  Context WithCancel() const;
  // A child that is also cancelled when the deadline passes.
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const;

  // Cancels this context and its descendants with the given cause (kCancelled
  // "context canceled" by default). The first cause wins; later calls do nothing.
  void Cancel() const;
  void Cancel(Error cause) const;

  bool Done() const;
  // nullopt while not done; else "context canceled", "context deadline exceeded"
  // or the cause given to Cancel.
  std::optional<Error> Err() const;
  // Err() when done, else a kCancelled error; for returning from a cancelled operation.
  Error ErrOrCancelled() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until done. WaitFor returns true when done within the timeout.
  void Wait() const;
  bool WaitFor(Clock::duration timeout) const;
  bool WaitUntil(Clock::time_point time) const;

  // Runs fn once when the context is cancelled, on the cancelling thread (at
  // once on this thread when already done). fn must not block for long and must
  // not take locks held by code that cancels. The registration's destruction
  // unregisters fn.
  [[nodiscard]] CancelRegistration AfterCancel(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<internal::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<internal::ContextState> state_;
};

// The errors a context ends with.
Error CanceledError();
Error DeadlineExceededError();

}  // namespace korvel::task
