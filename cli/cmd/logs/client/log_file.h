// Reading the client log file: all of it, or its last lines.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/fsutil/unique_fd.h"
#include "lib/task/context.h"

namespace korvel::cli::cmd::logs::client {

// Shown lines longer than this are cut at a character boundary and end in
// " [... N bytes cut]": a line of any length is shown, and the last lines
// held take bounded memory.
inline constexpr size_t kMaxLineBytes = 64 * 1024;

// Opens path for reading with the invoking user's rights, without waiting: a
// regular file, a FIFO or a folder (whose read then fails); a device is
// refused unopened. Errors "open <path>: <errno text>", "read <path>: not a
// regular file".
Result<fsutil::UniqueFd> OpenForReading(const std::string& path);
// OpenForReading, with the errors "log file does not exist: <path>" and
// "failed to open log file: <OpenForReading's error>".
Result<fsutil::UniqueFd> OpenLogFile(const std::string& path);

// Copies fd from its current position to its end onto out; a read error, or
// ctx's when it ends first, is returned.
Status CopyToEnd(const task::Context& ctx, int fd, std::ostream& out);

// Reads fd from its current position to its end and returns its last n lines
// (n > 0), each with one line feed and cut to kMaxLineBytes; a carriage return
// before a line feed is dropped. ctx's end stops the reading with its error.
Result<std::vector<std::string>> GetLastLines(const task::Context& ctx, int fd, int n);

// The whole file, or its last n lines, on out; ctx's end stops them.
Status PrintLogFile(const task::Context& ctx, const std::string& path, std::ostream& out);
Status PrintLastLines(const task::Context& ctx, const std::string& path, int n, std::ostream& out);

}  // namespace korvel::cli::cmd::logs::client
