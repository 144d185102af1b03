// The background child as the launching command sees it. The child's
// standard error is the writing end of a pipe that only the child keeps (and,
// for the moment they run, the sudo and the first copy that start it), so the
// pipe ends when the child does; what came through it is the child's own
// account of why: its reports before its log file was open, and the error it
// ended with.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/fsutil/unique_fd.h"
#include "lib/task/context.h"
#include "lib/task/group.h"

namespace korvel::cli::cmd::up::client {

class ChildWatch {
 public:
  // What is kept of the child's words; its first error comes first.
  static constexpr std::size_t kMaxSaid = 64 * 1024;

  // Takes the pipe's reading end.
  explicit ChildWatch(fsutil::UniqueFd pipe) : pipe_(std::move(pipe)) {}
  // Stops the reading task.
  ~ChildWatch();
  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;

  // Reads the pipe on a task of its own until the pipe ends or the watch
  // goes; fails when no task can be started. Once.
  Status Start();

  // Done once every writer of the pipe is gone: the child ended. Never done
  // by the watch's own end.
  const task::Context& ended() const { return ended_; }
  // What came through the pipe so far. Any thread.
  std::string Said() const;

 private:
  void Read(const task::Context& ctx);

  fsutil::UniqueFd pipe_;
  task::Context ended_ = task::Context::Background().WithCancel();
  mutable std::mutex mu_;  // leaf; guards said_
  std::string said_;
  // Last: stopped (and joined) before the fields its task uses go.
  task::TaskGroup tasks_;
};

// The reason in what a child said: its first line that begins with
// "Error: ", without that; else its last line that is not blank; else empty.
std::string EndingReason(std::string_view said);

}  // namespace korvel::cli::cmd::up::client
