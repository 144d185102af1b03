// Reading the newest lines of the client log file from where the last read
// stopped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/fsutil/user_files.h"

namespace korvel::cli::tui {

// Where the last read stopped: an offset in one file, known by its device and
// inode, so that a file put in its place (a rotation) is read from its start.
struct LogPosition {
  int64_t offset = 0;
  uint64_t device = 0;
  uint64_t inode = 0;  // 0: no file read yet
  friend bool operator==(const LogPosition&, const LogPosition&) = default;
};

struct LogTail {
  std::vector<std::string> lines;
  LogPosition position;
};

// The last n lines written at or after position, and the file's size as the
// next position. Lines lose their line feed and a carriage return before it;
// reading stops at a line longer than 64 KiB. A file that shrank below the
// position or is another file than the one read before is read from its
// start. The file is opened with identity's rights (by default the user that
// sudo ran this process for); one that cannot be read or is not a regular
// file gives no lines and the position unchanged, and a device or FIFO is
// never opened.
// Where the file ends now, for a later GetLastLogLines of what comes after;
// a file that cannot be read gives the start of none.
LogPosition LogEnd(const std::string& path, const fsutil::FileIdentity& identity = fsutil::InvokerIdentity());

LogTail GetLastLogLines(const std::string& path, size_t n, const LogPosition& position,
                        const fsutil::FileIdentity& identity = fsutil::InvokerIdentity());

}  // namespace korvel::cli::tui
