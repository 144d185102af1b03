#include "cli/cmd/logs/client/log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

namespace korvel::cli::cmd::logs::client {
namespace {

// One read, retried when a signal interrupts it.
ssize_t ReadSome(int fd, char* buffer, size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

Result<fsutil::UniqueFd> OpenForReading(const std::string& path) {
  fsutil::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(Wrapf(ErrnoError(errno), "open {}", path));
  return fd;
}

Result<fsutil::UniqueFd> OpenLogFile(const std::string& path) {
  auto fd = OpenForReading(path);
  if (fd) return fd;
  if (fd.error().Is(ErrorCode::kNotFound)) return Failf("log file does not exist: {}", path);
  return Fail(Wrap(fd.error(), "failed to open log file"));
}

Status CopyToEnd(int fd, std::ostream& out) {
  char buffer[65536];
  while (true) {
    const ssize_t n = ReadSome(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) return Fail(ErrnoError(errno));
    out.write(buffer, n);
  }
  out.flush();
  return {};
}

Result<std::vector<std::string>> GetLastLines(int fd, int n) {
  std::deque<std::string> lines;
  std::string line;
  auto keep = [&](std::string text) {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    lines.push_back(std::move(text) + "\n");
    if (lines.size() > static_cast<size_t>(n)) lines.pop_front();
  };
  char buffer[65536];
  while (true) {
    const ssize_t got = ReadSome(fd, buffer, sizeof buffer);
    if (got < 0) return Fail(ErrnoError(errno));
    if (got == 0) break;
    std::string_view chunk(buffer, static_cast<size_t>(got));
    while (!chunk.empty()) {
      const size_t feed = chunk.find('\n');
      line.append(chunk.substr(0, feed));
      if (line.size() >= kMaxLineBytes) return Failf("token too long");
      if (feed == std::string_view::npos) break;
      keep(std::exchange(line, {}));
      chunk.remove_prefix(feed + 1);
    }
  }
  if (!line.empty()) keep(std::move(line));
  return std::vector<std::string>(lines.begin(), lines.end());
}

Status PrintLogFile(const std::string& path, std::ostream& out) {
  auto fd = OpenLogFile(path);
  if (!fd) return Fail(fd.error());
  if (auto st = CopyToEnd(fd->get(), out); !st) return Fail(Wrap(st.error(), "failed to read log file"));
  return {};
}

Status PrintLastLines(const std::string& path, int n, std::ostream& out) {
  auto fd = OpenLogFile(path);
  if (!fd) return Fail(fd.error());
  auto lines = GetLastLines(fd->get(), n);
  if (!lines) return Fail(Wrap(lines.error(), "failed to read last lines"));
  for (const auto& line : *lines) out << line;
  out.flush();
  return {};
}

}  // namespace korvel::cli::cmd::logs::client
