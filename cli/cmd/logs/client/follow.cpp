#include "cli/cmd/logs/client/follow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "cli/cmd/logs/client/log_file.h"

namespace korvel::cli::cmd::logs::client {
namespace {

// The first open that succeeds within the attempts; ctx ending stops the wait.
Result<fsutil::UniqueFd> OpenWhenCreated(const std::string& path, std::ostream& out, const task::Context& ctx,
                                         const FollowOptions& options) {
  Error last = MakeError("no attempt made");
  for (int attempt = 0; attempt < options.open_attempts; ++attempt) {
    auto fd = OpenForReading(path);
    if (fd) return fd;
    last = fd.error();
    if (attempt == 0) out << "Waiting for log file to be created...\n" << std::flush;
    if (attempt + 1 < options.open_attempts && ctx.WaitFor(options.open_retry)) return Fail(ctx.ErrOrCancelled());
  }
  return Fail(Wrap(last, "failed to open log file after waiting"));
}

// As tail -F: the file path names now, read from its start, when it is not
// the one open; none while the name is missing (a rotation half done) or
// cannot be opened, so the open one is read on. A regular file shorter than
// the position read is rewound in place.
std::optional<fsutil::UniqueFd> FollowName(const std::string& path, const fsutil::UniqueFd& file) {
  struct stat open_now {};
  if (::fstat(file.get(), &open_now) != 0) return std::nullopt;
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0) return std::nullopt;
  if (named.st_dev == open_now.st_dev && named.st_ino == open_now.st_ino) {
    if (S_ISREG(open_now.st_mode) && ::lseek(file.get(), 0, SEEK_CUR) > open_now.st_size) {
      (void)::lseek(file.get(), 0, SEEK_SET);
    }
    return std::nullopt;
  }
  auto reopened = OpenForReading(path);
  if (!reopened) return std::nullopt;
  return std::move(*reopened);
}

Status PrintStart(const task::Context& ctx, int fd, int n, std::ostream& out) {
  if (n <= 0) {
    if (auto st = CopyToEnd(ctx, fd, out); !st) return Fail(Wrap(st.error(), "failed to read log file"));
    return {};
  }
  auto lines = GetLastLines(ctx, fd, n);
  if (!lines) return Fail(Wrap(lines.error(), "failed to read last lines"));
  for (const auto& line : *lines) out << line;
  out.flush();
  return {};
}

}  // namespace

Status WatchLogFile(const std::string& path, int n, std::ostream& out, const task::Context& ctx,
                    const FollowOptions& options) {
  auto opened = OpenWhenCreated(path, out, ctx, options);
  if (!opened) return Fail(opened.error());
  fsutil::UniqueFd file = std::move(*opened);
  // A signal during the first part (a FIFO that never ends, a huge file)
  // ends the watch as one while following does.
  if (auto st = PrintStart(ctx, file.get(), n, out); !st && !ctx.Done()) return st;

  // Following goes on from where the first read ended (the end of the file
  // then), so nothing written meanwhile is skipped.
  std::vector<char> buffer(options.bytes_per_tick);
  while (!ctx.WaitFor(options.tick)) {
    const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got > 0) {
      out.write(buffer.data(), got);
      out.flush();
      continue;
    }
    if (got == 0) {
      // At the end of what was written: the old file is done once the name
      // points at another (a rotation), and a truncated one starts again.
      if (auto renewed = FollowName(path, file); renewed) file = std::move(*renewed);
      continue;
    }
    // EAGAIN: a FIFO with nothing written yet.
    if (errno == EINTR || errno == EAGAIN) continue;
    file.Reset();
    auto reopened = OpenForReading(path);
    if (!reopened) return Fail(Wrap(reopened.error(), "error reopening log file"));
    if (::lseek(reopened->get(), 0, SEEK_END) < 0) {
      return Fail(Wrap(ErrnoError(errno), "error reopening log file"));
    }
    file = std::move(*reopened);
  }
  out << "\n\nStopping log watch...\n" << std::flush;
  return {};
}

}  // namespace korvel::cli::cmd::logs::client
