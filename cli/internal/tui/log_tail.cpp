#include "cli/internal/tui/log_tail.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string_view>

#include "lib/fsutil/regular_file.h"

namespace korvel::cli::tui {

namespace {

constexpr size_t kMaxLineBytes = 64 * 1024;

// Keeps the last n complete or final lines of the bytes fed to it.
class LastLines {
 public:
  explicit LastLines(size_t n) : n_(n) {}

  // False once a line grew past the limit: nothing from it on is taken.
  bool Feed(std::string_view bytes) {
    while (!bytes.empty()) {
      const size_t end = bytes.find('\n');
      partial_.append(bytes.substr(0, end));
      // One byte more for a carriage return that the line feed would strip.
      if (partial_.size() > kMaxLineBytes + 1) {
        partial_.clear();
        return false;
      }
      if (end == std::string_view::npos) return true;
      if (!Push()) return false;
      bytes.remove_prefix(end + 1);
    }
    return true;
  }

  std::vector<std::string> Finish() {
    if (!partial_.empty()) Push();
    return {std::make_move_iterator(lines_.begin()), std::make_move_iterator(lines_.end())};
  }

 private:
  bool Push() {
    if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
    if (partial_.size() > kMaxLineBytes) {
      partial_.clear();
      return false;
    }
    lines_.push_back(std::move(partial_));
    partial_.clear();
    if (lines_.size() > n_) lines_.pop_front();
    return true;
  }

  size_t n_;
  std::string partial_;
  std::deque<std::string> lines_;
};

}  // namespace

LogPosition LogEnd(const std::string& path, const fsutil::FileIdentity& identity) {
  auto file = fsutil::OpenToRead(path, identity);
  if (!file || !S_ISREG(file->info.st_mode)) return {};
  return {.offset = file->info.st_size, .device = file->info.st_dev, .inode = file->info.st_ino};
}

LogTail GetLastLogLines(const std::string& path, size_t n, const LogPosition& position,
                        const fsutil::FileIdentity& identity) {
  // `sudo korvel up` names a path from the user's configuration: opened with
  // the user's rights, a device or FIFO there refused unopened.
  auto file = fsutil::OpenToRead(path, identity);
  if (!file || !S_ISREG(file->info.st_mode)) return {{}, position};
  const fsutil::UniqueFd& fd = file->fd;
  const struct stat& info = file->info;
  const LogPosition end{.offset = info.st_size, .device = info.st_dev, .inode = info.st_ino};
  const bool same_file = position.inode == 0 || (position.device == end.device && position.inode == end.inode);
  const int64_t start = same_file && position.offset <= end.offset ? position.offset : 0;
  if (start >= end.offset) return {{}, end};

  LastLines last(n);
  char buffer[16 * 1024];
  off_t offset = start;
  while (offset < end.offset) {
    const ssize_t got = ::pread(fd.get(), buffer, sizeof buffer, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    offset += got;
    if (!last.Feed(std::string_view(buffer, static_cast<size_t>(got)))) break;
  }
  return {last.Finish(), end};
}

}  // namespace korvel::cli::tui
