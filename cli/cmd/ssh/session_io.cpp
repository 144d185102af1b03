#include "cli/cmd/ssh/session_io.h"

#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace korvel::cli::cmd::ssh {

Result<term::RawMode> EnableSessionRawMode(int fd) {
  auto raw = term::RawMode::Enable(fd);
  if (!raw) return Fail(raw.error());
  termios mode{};
  if (tcgetattr(fd, &mode) != 0) return Fail(Wrap(ErrnoError(errno), "failed to read terminal mode"));
  mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  if (tcsetattr(fd, TCSANOW, &mode) != 0) return Fail(Wrap(ErrnoError(errno), "failed to set raw terminal mode"));
  return raw;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Result<CancelFd> CancelFd::Watch(const task::Context& ctx) {
  CancelFd out;
  out.fd_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!out.fd_) return Fail(Wrap(ErrnoError(errno), "create eventfd"));
  int fd = out.fd_.get();
  out.registration_ = ctx.AfterCancel([fd] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  });
  return out;
}

}  // namespace korvel::cli::cmd::ssh
