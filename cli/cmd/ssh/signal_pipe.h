// Signals as readable descriptors for the session loops: a handler for the
// whole process writes one byte per signal into a pipe, so whichever thread
// the kernel picks, the loop that polls the pipe sees it.
#pragma once

#include "lib/errors/errors.h"
#include "lib/fsutil/unique_fd.h"

namespace korvel::cli::cmd::ssh {

class SignalPipe {
 public:
  // Installs the handler for sig (one SignalPipe per signal at a time).
  static Result<SignalPipe> Open(int sig);
  SignalPipe(SignalPipe&& other) noexcept;
  SignalPipe& operator=(SignalPipe&&) = delete;
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;
  // Puts the previous handler back.
  ~SignalPipe();

  // Readable after a signal; Drain before polling again.
  int fd() const { return read_.get(); }
  void Drain() const;

 private:
  SignalPipe(int sig, fsutil::UniqueFd read, fsutil::UniqueFd write) : sig_(sig), read_(std::move(read)), write_(std::move(write)) {}
  int sig_ = 0;
  fsutil::UniqueFd read_;
  fsutil::UniqueFd write_;
};

}  // namespace korvel::cli::cmd::ssh
