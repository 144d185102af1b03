/*
 * Runs a child to its end with one poll loop that feeds its input, collects its output and watches
 * for its exit, the time-out and cancellation, so that a full pipe on one side cannot block the
 * other. The pipes are made first, Spawn duplicates the child's ends, and our copies of those are
 * closed before the loop starts. A kill does not leave the loop: its reason is kept while the loop
 * goes on until the exit shows. Then the pipes are drained a last time, the child is reaped and
 * the status is chosen.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "lib/fsutil/unique_fd.h"
#include "lib/proc/proc.h"

namespace korvel::proc {

namespace {

using Clock = std::chrono::steady_clock;

using fsutil::UniqueFd;

// Our end of a pipe: the child's standard input is a socket pair, so that a
// child that stops reading gives EPIPE from send(MSG_NOSIGNAL), never SIGPIPE.
Status MakeSocketPair(UniqueFd& ours, UniqueFd& theirs) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return Fail(ErrnoError(errno));
  ours.Reset(fds[0]);
  theirs.Reset(fds[1]);
  shutdown(ours.get(), SHUT_RD);
  // A full buffer must not block send, or the loop would stop reading output. The child's end
  // stays blocking.
  fcntl(ours.get(), F_SETFL, O_NONBLOCK);
  return {};
}

Status MakePipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(ErrnoError(errno));
  read_end.Reset(fds[0]);
  write_end.Reset(fds[1]);
  // Drain reads until EAGAIN, so only our end is non-blocking; the child writes to an ordinary
  // blocking pipe.
  fcntl(read_end.get(), F_SETFL, O_NONBLOCK);
  return {};
}

// Reads what is there now; false at end of file or on an error.
bool Drain(int fd, std::string& into) {
  char buf[16384];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

std::string DurationText(std::chrono::milliseconds d) {
  // 30000 ms gives "30s", 1500 ms gives "1500ms".
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

}  // namespace

RunResult Run(const task::Context& ctx, const Command& command, const RunOptions& options) {
  RunResult result;
  // Moves the result out with the output and exit gathered so far, so each use must return at
  // once.
  auto fail = [&](Error e) {
    result.status = Fail(std::move(e));
    return std::move(result);
  };
  if (auto err = ctx.Err()) return fail(*err);

  UniqueFd in_ours, in_theirs, out_r, out_w, err_r, err_w;
  if (!options.input.empty()) {
    if (auto st = MakeSocketPair(in_ours, in_theirs); !st) return fail(Wrapf(st.error(), "failed to start {}", command.program));
  }
  if (auto st = MakePipe(out_r, out_w); !st) return fail(Wrapf(st.error(), "failed to start {}", command.program));
  if (!options.combine_output) {
    if (auto st = MakePipe(err_r, err_w); !st) return fail(Wrapf(st.error(), "failed to start {}", command.program));
  }
  UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return fail(Wrapf(ErrnoError(errno), "failed to start {}", command.program));

  auto child = Spawn(command, StdioFds{.in = in_theirs.get(),
                                       .out = out_w.get(),
                                       .err = options.combine_output ? out_w.get() : err_w.get()});
  if (!child) return fail(child.error());
  // While we held a copy of a write end, its reader would never see end of file.
  in_theirs.Reset();
  out_w.Reset();
  err_w.Reset();

  // Only the descriptor's number is captured, so wake must outlive the registration; being
  // declared earlier, it is destroyed later on every return.
  auto registration = ctx.AfterCancel([fd = wake.get()] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
  });

  const auto deadline = Clock::now() + options.timeout;
  size_t written = 0;
  std::optional<Error> killed_because;
  bool exited = false;
  while (!exited) {
    std::vector<pollfd> fds;
    fds.push_back({.fd = child->pidfd(), .events = POLLIN, .revents = 0});
    // The event counter is never read and stays readable, so polling it after a cancellation would
    // make the loop spin.
    if (!killed_because) fds.push_back({.fd = wake.get(), .events = POLLIN, .revents = 0});
    if (out_r.get() >= 0) fds.push_back({.fd = out_r.get(), .events = POLLIN, .revents = 0});
    if (err_r.get() >= 0) fds.push_back({.fd = err_r.get(), .events = POLLIN, .revents = 0});
    if (in_ours.get() >= 0) fds.push_back({.fd = in_ours.get(), .events = POLLOUT, .revents = 0});

    int wait_ms = -1;
    if (!killed_because) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // A passed deadline gives 0, because a negative value would make poll wait without limit.
      wait_ms = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    int rc = poll(fds.data(), fds.size(), wait_ms);
    // The wait is worked out again from the fixed deadline, so interruptions do not lengthen it.
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) {
      killed_because = Wrap(ErrnoError(errno), "poll");
    }
    bool cancelled = !killed_because && ctx.Done();
    bool timed_out = !killed_because && rc == 0;
    if (cancelled) killed_because = ctx.ErrOrCancelled();
    if (timed_out) killed_because = Errorf("timed out after {}", DurationText(options.timeout));
    if (cancelled || timed_out || (rc < 0)) {
      // A child in a group of its own takes its children with it.
      [[maybe_unused]] auto st = child->Signal(SIGKILL, command.session != Session::kInherit);
      // Anything ready in this round is reported again by the next poll.
      continue;
    }
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == child->pidfd()) {
        exited = true;
      } else if (p.fd == out_r.get()) {
        // A pipe at its end leaves the poll set; otherwise its hang-up would wake every round.
        if (!Drain(out_r.get(), result.out)) out_r.Reset();
      } else if (p.fd == err_r.get()) {
        if (!Drain(err_r.get(), result.err)) err_r.Reset();
      } else if (p.fd == in_ours.get()) {
        ssize_t n = send(in_ours.get(), options.input.data() + written, options.input.size() - written, MSG_NOSIGNAL);
        if (n > 0) written += static_cast<size_t>(n);
        // A child that stops reading only ends the feeding; its exit code still decides the
        // result. Closing after the last byte gives the child its end of file.
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == options.input.size()) in_ours.Reset();
      }
    }
  }
  // Every write of the child is in the pipes now; what its own children write
  // later is not waited for.
  if (out_r.get() >= 0) Drain(out_r.get(), result.out);
  // The read ends are non-blocking, so a grandchild still holding a pipe cannot stall this.
  if (err_r.get() >= 0) Drain(err_r.get(), result.err);
  registration.Reset();

  auto status = child->Wait(std::chrono::milliseconds(-1));
  if (!status) return fail(status.error());
  result.exit = **status;
  // The kill's reason goes before "signal: killed", which stays readable in result.exit.
  if (killed_because) return fail(*killed_because);
  if (!result.exit->Success()) return fail(Error(result.exit->Text()));
  result.status = {};
  return result;
}

}  // namespace korvel::proc
