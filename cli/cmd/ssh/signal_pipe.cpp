#include "cli/cmd/ssh/signal_pipe.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace korvel::cli::cmd::ssh {
namespace {

std::atomic<int> g_write_fd[NSIG];
struct sigaction g_previous[NSIG];

void OnSignal(int sig) {
  int saved = errno;
  int fd = g_write_fd[sig].load();
  char byte = 0;
  if (fd >= 0) [[maybe_unused]] auto n = ::write(fd, &byte, 1);  // a full pipe already says enough
  errno = saved;
}

}  // namespace

Result<SignalPipe> SignalPipe::Open(int sig) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(Wrap(ErrnoError(errno), "create signal pipe"));
  fsutil::UniqueFd read(fds[0]), write(fds[1]);
  g_write_fd[sig] = write.get();
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (sigaction(sig, &sa, &g_previous[sig]) != 0) {
    g_write_fd[sig] = -1;
    return Fail(Wrap(ErrnoError(errno), "install signal handler"));
  }
  return SignalPipe(sig, std::move(read), std::move(write));
}

SignalPipe::SignalPipe(SignalPipe&& other) noexcept
    : sig_(std::exchange(other.sig_, 0)), read_(std::move(other.read_)), write_(std::move(other.write_)) {}

SignalPipe::~SignalPipe() {
  if (sig_ == 0) return;
  sigaction(sig_, &g_previous[sig_], nullptr);
  g_write_fd[sig_] = -1;
}

void SignalPipe::Drain() const {
  char buf[64];
  while (::read(read_.get(), buf, sizeof buf) > 0) {
  }
}

}  // namespace korvel::cli::cmd::ssh
