/*
 * Opens the log file and writes it to a stream, either byte for byte or as its last lines. Both
 * printing paths go through OpenLogFile, so they share its error texts, and then read the
 * descriptor in pieces under the caller's context. The last-lines path feeds those pieces to a
 * collector that is finished once, after the last piece, so nothing is printed until the whole
 * input has been read.
 */
#include "cli/cmd/logs/client/log_file.h"

#include <algorithm>
#include <deque>
#include <iterator>

#include "lib/fsutil/regular_file.h"
#include "lib/fsutil/stream_read.h"
#include "lib/text/cut.h"

namespace korvel::cli::cmd::logs::client {
namespace {

// The last lines of a text given in pieces. Of each line only the bytes that
// may be shown are kept.
class LastLines {
 public:
  explicit LastLines(size_t n) : n_(n) {}

  void Add(std::string_view piece) {
    while (!piece.empty()) {
      // A piece may end in the middle of a line. The rest then stays in line_ and the next call
      // goes on from there: "ab" then "c\nd" gives the line "abc" and leaves "d" open.
      const size_t feed = piece.find('\n');
      Extend(piece.substr(0, feed));
      if (feed == std::string_view::npos) return;
      EndLine();
      piece.remove_prefix(feed + 1);
    }
  }
  std::vector<std::string> Finish() {
    // A text ending in a line feed leaves length_ at 0, so no extra empty line is added.
    if (length_ > 0) EndLine();
    return std::vector<std::string>(std::make_move_iterator(lines_.begin()), std::make_move_iterator(lines_.end()));
  }

 private:
  void Extend(std::string_view part) {
    // An empty part must leave ends_in_return_ alone: when "\r" ends one piece and "\n" starts the
    // next, the return still counts as part of the line ending.
    if (part.empty()) return;
    // One byte more than is shown tells where a character begins.
    line_.append(part.substr(0, std::min(part.size(), kMaxLineBytes + 1 - line_.size())));
    length_ += part.size();
    ends_in_return_ = part.back() == '\r';
  }
  void EndLine() {
    const size_t length = length_ - (ends_in_return_ ? 1 : 0);
    line_ = text::CutLongText(std::move(line_), length, kMaxLineBytes);
    line_ += '\n';
    lines_.push_back(std::exchange(line_, {}));
    // Dropping the oldest line at once keeps at most n_ finished lines between calls.
    if (lines_.size() > n_) lines_.pop_front();
    length_ = 0;
    ends_in_return_ = false;
  }

  size_t n_;
  std::deque<std::string> lines_;
  std::string line_;  // the current line, at most kMaxLineBytes + 1 bytes of it
  size_t length_ = 0;  // the current line's whole length
  bool ends_in_return_ = false;
};

}  // namespace

Result<fsutil::UniqueFd> OpenForReading(const std::string& path) {
  auto file = fsutil::OpenToRead(path, fsutil::InvokerIdentity(), {.fifo = true, .directory = true});
  if (!file) return Fail(file.error());
  return std::move(file->fd);
}

Result<fsutil::UniqueFd> OpenLogFile(const std::string& path) {
  auto fd = OpenForReading(path);
  if (fd) return fd;
  if (fd.error().Is(ErrorCode::kNotFound)) return Failf("log file does not exist: {}", path);
  return Fail(Wrap(fd.error(), "failed to open log file"));
}

Status CopyToEnd(const task::Context& ctx, int fd, std::ostream& out) {
  Status copied = fsutil::ReadPieces(ctx, fd, [&out](std::string_view piece) {
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    return true;
  });
  // Flushed after a failed read too, so what was copied goes out before the error is reported.
  out.flush();
  return copied;
}

Result<std::vector<std::string>> GetLastLines(const task::Context& ctx, int fd, int n) {
  LastLines lines(static_cast<size_t>(n));
  Status read = fsutil::ReadPieces(ctx, fd, [&lines](std::string_view piece) {
    lines.Add(piece);
    return true;
  });
  // Lines collected before a read error are discarded.
  if (!read) return Fail(read.error());
  return lines.Finish();
}

Status PrintLogFile(const task::Context& ctx, const std::string& path, std::ostream& out) {
  auto fd = OpenLogFile(path);
  if (!fd) return Fail(fd.error());
  if (auto st = CopyToEnd(ctx, fd->get(), out); !st) return Fail(Wrap(st.error(), "failed to read log file"));
  return {};
}

Status PrintLastLines(const task::Context& ctx, const std::string& path, int n, std::ostream& out) {
  auto fd = OpenLogFile(path);
  if (!fd) return Fail(fd.error());
  auto lines = GetLastLines(ctx, fd->get(), n);
  if (!lines) return Fail(Wrap(lines.error(), "failed to read last lines"));
  for (const auto& line : *lines) out << line;
  out.flush();
  return {};
}

}  // namespace korvel::cli::cmd::logs::client
