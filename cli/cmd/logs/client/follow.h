// Following the client log file as it is written, in the way of `tail -f`.
#pragma once

#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>

#include "lib/errors/errors.h"
#include "lib/task/context.h"

namespace korvel::cli::cmd::logs::client {

struct FollowOptions {
  int open_attempts = 30;  // about 15 s for the file to appear
  std::chrono::milliseconds open_retry{500};
  std::chrono::milliseconds tick{500};
  size_t bytes_per_tick = 4096;
};

// Prints the file (all of it for n <= 0, else its last n lines), then what is
// appended to it, until ctx ends (also during the first part: a FIFO may
// never end); then "Stopping log watch..." and no error. The file is
// followed by name, as tail -F does: once the open one is read to its end
// and the path names another file (a rotation), that one is read from its
// start, and a truncated file is read again from its start. A read error
// reopens the path at its end.
Status WatchLogFile(const std::string& path, int n, std::ostream& out, const task::Context& ctx,
                    const FollowOptions& options = {});

}  // namespace korvel::cli::cmd::logs::client
