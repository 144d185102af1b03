/*
 * Runs a child on a new pseudo-terminal and moves bytes between it and our standard streams in a
 * single poll loop. Window changes, the end of the context and the child's exit all arrive as
 * readable descriptors, so the loop needs no other thread of its own. Input waits in a buffer
 * because the master does not block and may take only part of it. Raw mode, terminal and watchers
 * are set up before the child is spawned, so a failure there returns an error with no child to
 * clean up.
 */
#include "cli/cmd/ssh/pty_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "cli/cmd/ssh/session_io.h"
#include "cli/cmd/ssh/signal_pipe.h"
#include "lib/fsutil/unique_fd.h"
#include "lib/term/terminal.h"

namespace korvel::cli::cmd::ssh {
namespace {

// Reading stops at this size but may overshoot by one read: 65535 pending bytes plus 4096 make
// 69631.
constexpr size_t kMaxPendingInput = 64 * 1024;

struct PseudoTerminal {
  fsutil::UniqueFd master;
  std::string slave_path;
};

Result<PseudoTerminal> OpenPseudoTerminal() {
  PseudoTerminal pty;
  // O_NONBLOCK is what lets CopyOutput read until EAGAIN; on a blocking master it would hang there
  // and stall the loop.
  pty.master.Reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (!pty.master) return Fail(Wrap(ErrnoError(errno), "open pseudo-terminal"));
  char name[128];
  if (grantpt(pty.master.get()) != 0 || unlockpt(pty.master.get()) != 0 ||
      ptsname_r(pty.master.get(), name, sizeof name) != 0) {
    return Fail(Wrap(ErrnoError(errno), "prepare pseudo-terminal"));
  }
  pty.slave_path = name;
  return pty;
}

void CopyWindowSize(int from, int to) {
  winsize ws{};
  if (ioctl(from, TIOCGWINSZ, &ws) == 0) ioctl(to, TIOCSWINSZ, &ws);
}

// Reads what the master has now; false at its end (EIO once no process holds
// the slave side open).
bool CopyOutput(int master) {
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) {
      WriteAll(STDOUT_FILENO, std::string_view(buf, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

}  // namespace

Result<proc::ExitStatus> RunOnPseudoTerminal(const task::Context& ctx, proc::Command command) {
  auto raw = EnableSessionRawMode(STDIN_FILENO);
  if (!raw) return Fail(raw.error());
  auto pty = OpenPseudoTerminal();
  if (!pty) return Fail(pty.error());
  int master = pty->master.get();
  CopyWindowSize(STDIN_FILENO, master);
  auto winch = SignalPipe::Open(SIGWINCH);
  if (!winch) return Fail(winch.error());
  auto cancel = CancelFd::Watch(ctx);
  if (!cancel) return Fail(cancel.error());

  command.session = proc::Session::kNewSession;
  command.controlling_terminal = pty->slave_path;
  auto child = proc::Spawn(command);
  if (!child) return Fail(child.error());

  std::string pending;  // input not yet taken by the pseudo-terminal
  bool input_open = true, term_sent = false;
  for (;;) {
    // poll skips an entry whose descriptor is -1. POLLOUT is asked for only with input pending, or
    // an idle, writable master would wake the loop without end.
    pollfd fds[5] = {
        {master, static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0},
        {input_open && pending.size() < kMaxPendingInput ? STDIN_FILENO : -1, POLLIN, 0},
        {winch->fd(), POLLIN, 0},
        {term_sent ? -1 : cancel->fd(), POLLIN, 0},
        {child->pidfd(), POLLIN, 0},
    };
    if (poll(fds, 5, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !CopyOutput(master)) break;
    if ((fds[0].revents & POLLOUT) != 0) {
      ssize_t n = ::write(master, pending.data(), pending.size());
      if (n > 0) pending.erase(0, static_cast<size_t>(n));
    }
    if (fds[1].revents != 0) {
      char buf[4096];
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n > 0) {
        pending.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        input_open = false;
      }
    }
    if (fds[2].revents != 0) {
      winch->Drain();
      CopyWindowSize(STDIN_FILENO, master);
    }
    if (fds[3].revents != 0) {
      // The descriptor is not drained here, so it leaves the poll set and the child gets one
      // SIGTERM.
      term_sent = true;
      (void)child->Signal(SIGTERM);
    }
    if (fds[4].revents != 0) {
      // The child is gone; what it wrote is in the buffer already. A
      // descendant that keeps the terminal open must not keep us here.
      CopyOutput(master);
      break;
    }
  }
  auto ended = child->Wait(std::chrono::milliseconds(-1));
  // The child did start, so a failed wait becomes exit code 1 rather than an error.
  if (!ended || !ended->has_value()) return proc::ExitStatus{.code = 1};
  return **ended;
}

}  // namespace korvel::cli::cmd::ssh
