/*
 * Reads a descriptor in pieces while also waiting for a context to end. ReadPieces polls the input
 * together with an eventfd that the context's cancel callback writes to, so a cancel wakes the
 * poll even when no input comes. ReadToEnd collects the pieces and stops once it holds one byte
 * more than the cap.
 */
#include "lib/fsutil/stream_read.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "lib/fsutil/unique_fd.h"

namespace korvel::fsutil {

Status ReadPieces(const task::Context& ctx, int fd, const std::function<bool(std::string_view)>& piece) {
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return Fail(Wrap(ErrnoError(errno), "failed to make a wake-up descriptor"));
  // Declared after wake: unregistered before it closes.
  task::CancelRegistration on_cancel = ctx.AfterCancel([fd = wake.get()] { (void)::eventfd_write(fd, 1); });
  char buffer[65536];
  while (true) {
    pollfd fds[2] = {{.fd = fd, .events = POLLIN, .revents = 0}, {.fd = wake.get(), .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(errno));
    }
    // Looked at before the input, so a cancel wins even when data is ready.
    if (fds[1].revents != 0) return Fail(ctx.ErrOrCancelled());
    if ((fds[0].revents & POLLNVAL) != 0) return Fail(ErrnoError(EBADF));
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // EAGAIN: a non-blocking descriptor had nothing after all, so poll again.
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(ErrnoError(errno));
    }
    if (n == 0 || !piece(std::string_view(buffer, static_cast<std::size_t>(n)))) return {};
  }
}

Result<std::string> ReadToEnd(const task::Context& ctx, int fd, std::size_t max_bytes) {
  std::string data;
  Status read = ReadPieces(ctx, fd, [&](std::string_view piece) {
    // With a cap of 4, abc followed by defgh keeps abcde: 5 - 3 = 2 bytes of the second piece.
    data.append(piece.substr(0, max_bytes + 1 - data.size()));
    return data.size() <= max_bytes;
  });
  if (!read) return Fail(read.error());
  return data;
}

}  // namespace korvel::fsutil
