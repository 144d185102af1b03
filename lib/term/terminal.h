// The controlling terminal: raw mode and size.
#pragma once

#include <termios.h>

#include "lib/errors/errors.h"
#include "lib/fsutil/unique_fd.h"

namespace korvel::term {

bool IsTerminal(int fd);

struct Size {
  int columns = 80;
  int rows = 24;
};
// The window size of the terminal on fd; 80x24 when it cannot be read.
Size GetSize(int fd);

// Puts a terminal into raw input mode (no echo, no line editing, no signals
// from keys; output processing stays so "\n" still starts a new line) and
// restores the saved mode when destroyed. The saved mode is also restored when
// the process ends through exit() or a fatal signal (SIGHUP, SIGQUIT, SIGTERM,
// SIGINT) while the guard lives, so the shell never inherits a raw terminal.
// One guard at a time per process.
class RawMode {
 public:
  static Result<RawMode> Enable(int fd);
  RawMode(RawMode&& other) noexcept;
  RawMode& operator=(RawMode&&) = delete;
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  ~RawMode();

 private:
  RawMode(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  int fd_ = -1;
  termios saved_{};
};

// The terminal to read keys from: standard input when it is one, else
// /dev/tty. Fails with "no terminal available: ..." when there is none.
Result<fsutil::UniqueFd> OpenInputTerminal();

}  // namespace korvel::term
