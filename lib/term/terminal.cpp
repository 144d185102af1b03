/*
 * Switches a terminal to raw mode and back, and finds the terminal to read keys from. Enable
 * stores the old mode both in the guard and in globals, because exit and signal handlers cannot
 * reach the guard. The globals, the handlers and the guard's destructor undo the same change,
 * which is why only one guard may exist at a time.
 */
#include "lib/term/terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace korvel::term {
namespace {

// What the exit and signal paths restore. Written before they can run.
std::atomic<int> g_saved_fd{-1};
termios g_saved_termios;
struct sigaction g_previous[NSIG];
constexpr int kRestoreSignals[] = {SIGHUP, SIGQUIT, SIGTERM, SIGINT};

void RestoreSaved() {
  // Taking the descriptor out restores at most once, so an exit that follows finds -1 and does
  // nothing.
  int fd = g_saved_fd.exchange(-1);
  if (fd >= 0) tcsetattr(fd, TCSAFLUSH, &g_saved_termios);
}

void OnFatalSignal(int sig) {
  RestoreSaved();
  sigaction(sig, &g_previous[sig], nullptr);
  // The signal is blocked while its handler runs, so it is delivered again on return, now to the
  // previous action.
  raise(sig);
}

void InstallRestorers() {
  // atexit handlers cannot be removed, so this one is registered once and does nothing while no
  // mode is saved.
  static bool at_exit_registered = false;
  if (!at_exit_registered) {
    at_exit_registered = true;
    std::atexit(RestoreSaved);
  }
  for (int sig : kRestoreSignals) {
    struct sigaction sa {};
    sa.sa_handler = OnFatalSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    sigaction(sig, &sa, &g_previous[sig]);
  }
}

void UninstallRestorers() {
  for (int sig : kRestoreSignals) sigaction(sig, &g_previous[sig], nullptr);
}

}  // namespace

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

Size GetSize(int fd) {
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) return {ws.ws_col, ws.ws_row};
  return {};
}

Result<RawMode> RawMode::Enable(int fd) {
  termios saved{};
  if (tcgetattr(fd, &saved) != 0) return Fail(Wrap(ErrnoError(errno), "failed to read terminal mode"));
  termios raw = saved;
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag |= CS8;
  // read returns as soon as one byte is there; the wait after a lone ESC is done with poll in the
  // key reader.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // Mode first, then the descriptor that marks it valid, then the handlers, and only then the
  // switch, so the terminal is never raw without a way back.
  g_saved_termios = saved;
  g_saved_fd = fd;
  InstallRestorers();
  if (tcsetattr(fd, TCSAFLUSH, &raw) != 0) {
    int err = errno;
    g_saved_fd = -1;
    UninstallRestorers();
    return Fail(Wrap(ErrnoError(err), "failed to set raw terminal mode"));
  }
  return RawMode(fd, saved);
}

// The source gives up its descriptor, so only the last owner restores the mode.
RawMode::RawMode(RawMode&& other) noexcept : fd_(std::exchange(other.fd_, -1)), saved_(other.saved_) {}

RawMode::~RawMode() {
  if (fd_ < 0) return;
  tcsetattr(fd_, TCSAFLUSH, &saved_);
  g_saved_fd = -1;
  UninstallRestorers();
}

Result<fsutil::UniqueFd> OpenInputTerminal() {
  if (IsTerminal(STDIN_FILENO)) {
    // A duplicate, so that closing the result leaves standard input open.
    int fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Fail(Wrap(ErrnoError(errno), "no terminal available"));
    return fsutil::UniqueFd(fd);
  }
  int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Fail(Wrap(ErrnoError(errno), "no terminal available: open /dev/tty"));
  return fsutil::UniqueFd(fd);
}

}  // namespace korvel::term
