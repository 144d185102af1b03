// Reading the client log file: all of it, or its last lines.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/fsutil/unique_fd.h"

namespace korvel::cli::cmd::logs::client {

// Lines longer than this end the line reading with an error.
inline constexpr size_t kMaxLineBytes = 64 * 1024;

// Opens path for reading; the error reads "open <path>: <errno text>".
Result<fsutil::UniqueFd> OpenForReading(const std::string& path);
// OpenForReading, with the errors "log file does not exist: <path>" and
// "failed to open log file: open <path>: <errno text>".
Result<fsutil::UniqueFd> OpenLogFile(const std::string& path);

// Copies fd from its current position to its end onto out; a read error is returned.
Status CopyToEnd(int fd, std::ostream& out);

// Reads fd from its current position to its end and returns its last n lines
// (n > 0), each with one line feed; a carriage return before a line feed is
// dropped. Fails with "token too long" at a line of kMaxLineBytes or more.
Result<std::vector<std::string>> GetLastLines(int fd, int n);

// The whole file, or its last n lines, on out.
Status PrintLogFile(const std::string& path, std::ostream& out);
Status PrintLastLines(const std::string& path, int n, std::ostream& out);

}  // namespace korvel::cli::cmd::logs::client
