// Reading the newest lines of the client log file from where the last read
// stopped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvel::cli::tui {

struct LogTail {
  std::vector<std::string> lines;
  int64_t position = 0;
};

// The last n lines written at or after position, and the file's size as the
// next position. Lines lose their line feed and a carriage return before it;
// reading stops at a line longer than 64 KiB. A file that cannot be read, is
// not a regular file, or is no longer than position (it may have shrunk),
// gives no lines and position unchanged.
LogTail GetLastLogLines(const std::string& path, size_t n, int64_t position);

}  // namespace korvel::cli::tui
