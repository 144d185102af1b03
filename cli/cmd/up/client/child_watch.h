// The background child as the launching command sees it: the process itself,
// watched through a pidfd, and its words, read from the pipe that is its
// standard error. The pipe does not tell the child's end: under sudo with
// output logging sudo puts a pipe of its own there and stops copying when it
// ends, long before the child does.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/fsutil/unique_fd.h"
#include "lib/proc/proc.h"
#include "lib/task/context.h"
#include "lib/task/group.h"

namespace korvel::cli::cmd::up::client {

// How the first copy under sudo names the child it started: its pid and its
// start time (clock ticks after boot, /proc/<pid>/stat), which together name
// one process even after the pid is used again.
struct ChildReport {
  pid_t pid = 0;
  uint64_t start_time = 0;
};

// The start time of a running (or not yet reaped) process.
Result<uint64_t> ProcessStartTime(pid_t pid);
// "<pid> <start time>\n", the line the first copy writes on its standard output.
std::string FormatChildReport(const ChildReport& report);
// The last such line in what the first copy's standard output carried (sudo
// may pass it through a terminal of its own: "\r\n" ends it then).
std::optional<ChildReport> ParseChildReport(std::string_view out);
// A pidfd of the reported child; an invalid descriptor when it has ended
// already (its pid gone, or naming another process by now).
Result<fsutil::UniqueFd> OpenReportedChild(const ChildReport& report);

class ChildWatch {
 public:
  // What is kept of the child's words; its first error comes first.
  static constexpr std::size_t kMaxSaid = 64 * 1024;

  // Takes the pipe's reading end.
  explicit ChildWatch(fsutil::UniqueFd pipe) : pipe_(std::move(pipe)) {}
  // Stops the watch's tasks.
  ~ChildWatch();
  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;

  // Reads the pipe on a task of its own until it ends or the watch goes;
  // fails when no task can be started. Once.
  Status Start();
  // Watches the child on a task of its own, given a pidfd of it (invalid:
  // it has ended already). `own` is the child when this process started it,
  // which the watch can then signal, and reaps. Once, after Start.
  Status Follow(pid_t pid, fsutil::UniqueFd pidfd, std::optional<proc::Child> own = {});

  pid_t pid() const { return pid_; }
  // Done once the child ended and its words are in (the pipe ended, or a
  // short while after the child). Never done by the watch's own end.
  const task::Context& ended() const { return ended_; }
  // Done once every writer of the pipe is gone.
  const task::Context& words_ended() const { return words_done_; }
  // What came through the pipe so far. Any thread.
  std::string Said() const;
  // Only for a child this process started: a signal to it.
  bool CanSignal() const { return own_.has_value(); }
  Status Signal(int sig) const;

 private:
  void ReadWords(const task::Context& ctx);
  void WatchEnd(const task::Context& ctx);

  fsutil::UniqueFd pipe_;
  pid_t pid_ = 0;
  fsutil::UniqueFd pidfd_;
  std::optional<proc::Child> own_;  // used on the owner's thread only
  task::Context words_done_ = task::Context::Background().WithCancel();
  task::Context ended_ = task::Context::Background().WithCancel();
  mutable std::mutex mu_;  // leaf; guards said_
  std::string said_;
  // Last: stopped (and joined) before the fields its tasks use go.
  task::TaskGroup tasks_;
};

// The reason in what a child said: its first line that begins with
// "Error: ", without that; else its last line that is not blank; else empty.
std::string EndingReason(std::string_view said);

}  // namespace korvel::cli::cmd::up::client
