// What both session runners need of the local terminal and of the command's
// context while they move bytes.
#pragma once

#include <string_view>

#include "lib/errors/errors.h"
#include "lib/fsutil/unique_fd.h"
#include "lib/task/context.h"
#include "lib/term/terminal.h"

namespace korvel::cli::cmd::ssh {

// Raw mode for a remote session: as term::RawMode, and without local output
// processing, since the remote pseudo-terminal already turns "\n" into
// "\r\n" and full-screen programs move the cursor with a bare "\n".
Result<term::RawMode> EnableSessionRawMode(int fd);

// Writes all of data to a blocking descriptor; false on an error.
bool WriteAll(int fd, std::string_view data);

// A descriptor that becomes readable when the context ends, for poll loops.
class CancelFd {
 public:
  static Result<CancelFd> Watch(const task::Context& ctx);
  int fd() const { return fd_.get(); }

 private:
  CancelFd() = default;
  fsutil::UniqueFd fd_;
  task::CancelRegistration registration_;  // destroyed first: no write after the close
};

}  // namespace korvel::cli::cmd::ssh
