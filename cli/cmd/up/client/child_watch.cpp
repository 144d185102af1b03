#include "cli/cmd/up/client/child_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "lib/fsutil/stream_read.h"
#include "lib/text/strings.h"

namespace korvel::cli::cmd::up::client {

namespace {

// How long the words may trail the child's end: the pipe ends with the child
// unless something it started holds it too.
constexpr std::chrono::seconds kWordsAfterEnd{2};

std::optional<uint64_t> ParseNumber(std::string_view text) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Waits until fd is readable or ctx ends; false for ctx's end.
bool WaitReadable(const task::Context& ctx, int fd) {
  fsutil::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // Without a wake-up the watch could not be stopped: take it for an end.
  if (!wake) return true;
  task::CancelRegistration on_cancel = ctx.AfterCancel([wake = wake.get()] { (void)::eventfd_write(wake, 1); });
  for (;;) {
    pollfd fds[2] = {{.fd = fd, .events = POLLIN, .revents = 0}, {.fd = wake.get(), .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

}  // namespace

Result<uint64_t> ProcessStartTime(pid_t pid) {
  const std::string path = fmt::format("/proc/{}/stat", pid);
  std::ifstream file(path);
  std::stringstream content;
  content << file.rdbuf();
  if (!file) return Failf("failed to read {}", path);
  const std::string stat = content.str();
  // The name in parentheses may hold anything; the fields follow its end.
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return Failf("failed to parse {}", path);
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  // The start time is the 22nd field; the 3rd comes first after the name.
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return Failf("failed to parse {}", path);
  }
  auto start = ParseNumber(field);
  if (!start) return Failf("failed to parse {}", path);
  return *start;
}

std::string FormatChildReport(const ChildReport& report) {
  return fmt::format("{} {}\n", report.pid, report.start_time);
}

std::optional<ChildReport> ParseChildReport(std::string_view out) {
  std::optional<ChildReport> found;
  while (!out.empty()) {
    const size_t end = out.find('\n');
    std::string_view line = text::TrimSpace(out.substr(0, end));
    out.remove_prefix(end == std::string_view::npos ? out.size() : end + 1);
    const size_t blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    auto pid = ParseNumber(line.substr(0, blank));
    auto start = ParseNumber(line.substr(blank + 1));
    if (pid && start && *pid > 0 && *pid <= static_cast<uint64_t>(INT32_MAX)) {
      found = ChildReport{.pid = static_cast<pid_t>(*pid), .start_time = *start};
    }
  }
  return found;
}

Result<fsutil::UniqueFd> OpenReportedChild(const ChildReport& report) {
  fsutil::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, report.pid, 0)));
  if (!pidfd) {
    if (errno == ESRCH) return fsutil::UniqueFd();
    return Fail(Wrap(ErrnoError(errno), "pidfd_open"));
  }
  // Read after the pidfd was taken: when the pid still names the child now,
  // the pidfd names it too.
  auto start = ProcessStartTime(report.pid);
  if (!start || *start != report.start_time) return fsutil::UniqueFd();
  return pidfd;
}

Status ChildWatch::Start() {
  if (!tasks_.Go([this](const task::Context& ctx) { ReadWords(ctx); })) {
    return Failf("failed to start the task that reads the background child's words");
  }
  return {};
}

Status ChildWatch::Follow(pid_t pid, fsutil::UniqueFd pidfd, std::optional<proc::Child> own) {
  pid_ = pid;
  pidfd_ = std::move(pidfd);
  own_ = std::move(own);
  if (!tasks_.Go([this](const task::Context& ctx) { WatchEnd(ctx); })) {
    return Failf("failed to start the task that watches the background child");
  }
  return {};
}

ChildWatch::~ChildWatch() {
  tasks_.Stop();
  // A child that ended is reaped here; one that runs goes on.
  if (own_ && ended_.Done()) (void)own_->Wait(std::chrono::milliseconds(0));
}

Status ChildWatch::Signal(int sig) const {
  if (!own_) return Failf("the background child is not this process's to signal");
  return own_->Signal(sig);
}

void ChildWatch::ReadWords(const task::Context& ctx) {
  // A read that fails leaves nothing more to learn, as the pipe's end does.
  (void)fsutil::ReadPieces(ctx, pipe_.get(), [this](std::string_view piece) {
    std::lock_guard lock(mu_);
    said_.append(piece.substr(0, kMaxSaid - std::min(kMaxSaid, said_.size())));
    return true;
  });
  if (!ctx.Done()) words_done_.Cancel();
}

void ChildWatch::WatchEnd(const task::Context& ctx) {
  if (pidfd_ && !WaitReadable(ctx, pidfd_.get())) return;
  const task::Context words = ctx.WithTimeout(kWordsAfterEnd);
  task::CancelRegistration on_words = words_done_.AfterCancel([words] { words.Cancel(); });
  words.Wait();
  // The watch's own end is no end of the child.
  if (!ctx.Done()) ended_.Cancel();
}

std::string ChildWatch::Said() const {
  std::lock_guard lock(mu_);
  return said_;
}

std::string EndingReason(std::string_view said) {
  constexpr std::string_view kErrorPrefix = "Error: ";
  std::string_view last;
  while (!said.empty()) {
    const size_t end = said.find('\n');
    std::string_view line = said.substr(0, end);
    said.remove_prefix(end == std::string_view::npos ? said.size() : end + 1);
    if (line.starts_with(kErrorPrefix)) return std::string(text::TrimSpace(line.substr(kErrorPrefix.size())));
    if (!text::TrimSpace(line).empty()) last = line;
  }
  return std::string(text::TrimSpace(last));
}

}  // namespace korvel::cli::cmd::up::client
