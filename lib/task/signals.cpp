/*
 * Turns SIGINT and SIGTERM into a context cancellation: the constructor blocks both, then one
 * thread polls a signalfd for them and an eventfd for the request to end. The destructor writes
 * the eventfd and joins that thread before it drains and closes the descriptors, and restores the
 * mask last. The free functions at the end deal with the signal state of child processes.
 */
#include "lib/task/signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace korvel::task {

struct SignalContext::Impl {
  sigset_t old_mask;
  int signal_fd = -1;
  int wake_fd = -1;
  std::atomic<int> received{0};
  std::jthread thread;
};

SignalContext::SignalContext() : context_(Context::Background().WithCancel()), impl_(std::make_unique<Impl>()) {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  // Blocking comes before the thread starts, which inherits this mask; an unblocked signal would
  // take its default action instead of waiting in signal_fd.
  pthread_sigmask(SIG_BLOCK, &mask, &impl_->old_mask);
  impl_->signal_fd = signalfd(-1, &mask, SFD_CLOEXEC);
  impl_->wake_fd = eventfd(0, EFD_CLOEXEC);
  impl_->thread = std::jthread([impl = impl_.get(), ctx = context_] {
    pollfd fds[2] = {{impl->signal_fd, POLLIN, 0}, {impl->wake_fd, POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // With both descriptors ready the wake wins, and the unread signal is left to the
      // destructor.
      if (fds[1].revents != 0) return;
      signalfd_siginfo info;
      if (read(impl->signal_fd, &info, sizeof info) != sizeof info) continue;
      // The first signal cancels; later ones are absorbed.
      int expected = 0;
      // received is set before the cancellation, so whoever the context wakes already finds the
      // signal in Received().
      if (impl->received.compare_exchange_strong(expected, static_cast<int>(info.ssi_signo))) {
        ctx.Cancel(Errorf("received signal {}", sigabbrev_np(static_cast<int>(info.ssi_signo))));
      }
    }
  });
}

SignalContext::~SignalContext() {
  uint64_t one = 1;
  [[maybe_unused]] auto n = write(impl_->wake_fd, &one, sizeof one);
  impl_->thread.join();
  // Once one came, the later ones not read yet are absorbed too: unblocked
  // below, they would take their default action and end the process.
  if (impl_->received.load() != 0) {
    pollfd pending{impl_->signal_fd, POLLIN, 0};
    signalfd_siginfo info;
    // The zero timeout ends the loop once nothing is pending; read alone would block on an empty
    // signal_fd.
    while (poll(&pending, 1, 0) == 1 && read(impl_->signal_fd, &info, sizeof info) == sizeof info) {
    }
  }
  close(impl_->signal_fd);
  close(impl_->wake_fd);
  // A mask belongs to one thread, so this restores the right one only on the thread that ran the
  // constructor.
  pthread_sigmask(SIG_SETMASK, &impl_->old_mask, nullptr);
}

int SignalContext::Received() const { return impl_->received.load(); }

void ResetSignalsForChild() {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    signal(sig, SIG_DFL);
  }
  // Handlers are reset before the mask opens, or a signal blocked until now could still run an
  // inherited one.
  sigset_t empty;
  sigemptyset(&empty);
  sigprocmask(SIG_SETMASK, &empty, nullptr);
}

sigset_t AllSignals() {
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  return all;
}

}  // namespace korvel::task
