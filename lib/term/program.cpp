/*
 * Runs a model against the terminal, with one mutex-guarded queue between input and drawing. A
 * reader task polls the key descriptor, decodes the bytes and pushes key messages. Run takes one
 * message at a time, passes it to the model, files the timed messages it returns and redraws. Only
 * Run calls the model and the drawing code, so neither needs a lock. Shutdown closes the queue,
 * wakes the reader through an eventfd and then stops the task group.
 */
#include "lib/term/program.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <map>

#include <fmt/format.h>

#include "lib/fsutil/unique_fd.h"
#include "lib/task/group.h"
#include "lib/term/terminal.h"

namespace korvel::term {
namespace internal {

struct Queue {
  std::mutex mu;  // guards the fields below; leaf lock
  std::condition_variable cv;
  std::deque<Msg> messages;
  // Sorted by due time, so begin() fires next; a multimap because two messages may fall due at the
  // same instant.
  std::multimap<task::Clock::time_point, Msg> timers;
  bool closed = false;

  void Push(Msg msg) {
    {
      std::lock_guard lock(mu);
      if (closed) return;
      messages.push_back(std::move(msg));
    }
    cv.notify_all();
  }
  void Schedule(std::chrono::milliseconds delay, Msg msg) {
    {
      std::lock_guard lock(mu);
      if (closed) return;
      timers.emplace(task::Clock::now() + delay, std::move(msg));
    }
    cv.notify_all();
  }
  void Close() {
    {
      std::lock_guard lock(mu);
      closed = true;
      // Push and Schedule return early from here on, so a late sender leaves nothing behind.
      messages.clear();
      timers.clear();
    }
    cv.notify_all();
  }
};

}  // namespace internal

namespace {

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // write may accept only part of the data; the rest goes out in the next round.
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// How long a lone ESC waits for the rest of an escape sequence.
constexpr int kEscapeWaitMs = 50;

void ReadKeys(const task::Context& ctx, int input_fd, int wake_fd, internal::Queue& queue) {
  KeyDecoder decoder;
  pollfd fds[2] = {{input_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  while (!ctx.Done()) {
    // Without a partial sequence the wait has no limit, so shutdown relies on the eventfd to end
    // it.
    int timeout = decoder.HasPending() ? kEscapeWaitMs : -1;
    int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    std::vector<Key> keys;
    if (n == 0) {
      keys = decoder.Flush();
    } else if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[256];
      ssize_t got = ::read(input_fd, buf, sizeof buf);
      if (got <= 0) return;  // the terminal went away
      keys = decoder.Feed(std::string_view(buf, static_cast<size_t>(got)));
    }
    for (auto& key : keys) queue.Push(Msg::KeyPress(std::move(key)));
  }
}

}  // namespace

void Sender::Send(Msg msg) const {
  if (queue_) queue_->Push(std::move(msg));
}

Program::Program(Model& model, ProgramOptions options)
    : model_(model),
      options_(std::move(options)),
      color_mode_(DetectColorMode(options_.output_fd)),
      queue_(std::make_shared<internal::Queue>()) {}

Program::~Program() { queue_->Close(); }

void Program::Render(const std::string& view, bool final) {
  std::string out;
  // The cursor rests on the last drawn line. A view "a\nb\n" counts as 3 lines, so the next frame
  // moves up 2 to reach its first line.
  if (drawn_lines_ > 1) out += fmt::format("\x1b[{}A", drawn_lines_ - 1);
  out += "\r";
  size_t lines = 1;
  for (char c : view) {
    if (c == '\n') {
      out += "\x1b[K\n";
      ++lines;
    } else {
      out += c;
    }
  }
  // Clears the rest of this line and everything below, for a view with fewer lines than the one
  // before.
  out += "\x1b[K\x1b[J";
  if (final) {
    out += "\x1b[?25h";
    if (!view.empty() && view.back() != '\n') out += "\n";
  }
  drawn_lines_ = lines;
  WriteAll(options_.output_fd, out);
}

Status Program::Run() {
  auto input = OpenInputTerminal();
  if (!input) return Fail(input.error());
  auto raw = RawMode::Enable(input->get());
  if (!raw) return Fail(raw.error());
  fsutil::UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake) return Fail(Wrap(ErrnoError(errno), "failed to create eventfd"));

  auto queue = queue_;
  task::TaskGroup tasks(options_.context);
  auto stop_on_cancel = options_.context.AfterCancel([queue] { queue->cv.notify_all(); });
  tasks.Go([&, queue](const task::Context& ctx) { ReadKeys(ctx, input->get(), wake.get(), *queue); });

  WriteAll(options_.output_fd, "\x1b[?25l");
  auto apply = [&](Cmd cmd) {
    for (auto& [delay, msg] : cmd.after) queue->Schedule(delay, std::move(msg));
    return cmd.quit;
  };
  bool quit = apply(model_.Init());
  Render(model_.View(), quit);

  while (!quit) {
    Msg msg;
    {
      std::unique_lock lock(queue->mu);
      for (;;) {
        if (options_.context.Done()) break;
        auto now = task::Clock::now();
        if (!queue->timers.empty() && queue->timers.begin()->first <= now) {
          // A due timer joins the back of the queue, behind keys that are already waiting.
          queue->messages.push_back(std::move(queue->timers.begin()->second));
          queue->timers.erase(queue->timers.begin());
        }
        if (!queue->messages.empty()) break;
        if (queue->timers.empty()) {
          queue->cv.wait(lock);
        } else {
          queue->cv.wait_until(lock, queue->timers.begin()->first);
        }
      }
      // Cancellation can end the wait with no message queued, so this check must come before
      // front().
      if (options_.context.Done()) break;
      msg = std::move(queue->messages.front());
      queue->messages.pop_front();
    }
    // Runs with the mutex released, because apply calls Schedule, which locks it again.
    quit = apply(model_.Update(msg));
    Render(model_.View(), quit);
  }
  if (!quit) Render(model_.View(), true);  // ended by the context
  queue->Close();
  uint64_t one = 1;
  // The reader may be in a poll without a timeout, so it is woken before the group is stopped.
  [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
  tasks.Stop();
  return {};
}

}  // namespace korvel::term
