// The two ways the screen runs: in place on a terminal, or as plain lines.
#include <unistd.h>

#include <map>

#include "cli/internal/tui/log_preview.h"
#include "lib/term/terminal.h"

namespace korvel::cli::tui {

namespace {

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

const term::Msg kInterrupt = term::Msg::KeyPress(term::Key{term::KeyType::kCtrlC, {}});

// Drives the model with its own timers and prints only what changed: each
// batch of new log lines whole, and the status line when its text changes.
void RunPlain(const task::Context& ctx, LogPreviewModel& model, const std::string& header, int fd) {
  std::multimap<task::Clock::time_point, term::Msg> timers;
  auto apply = [&timers](term::Cmd cmd) {
    for (auto& [delay, msg] : cmd.after) timers.emplace(task::Clock::now() + delay, std::move(msg));
    return cmd.quit;
  };
  WriteAll(fd, header + "\n");
  uint64_t shown_updates = 0;
  std::string shown_status;
  bool quit = apply(model.Init());
  while (!quit && !timers.empty()) {
    auto next = timers.begin();
    if (ctx.WaitUntil(next->first)) return;
    term::Msg msg = std::move(next->second);
    timers.erase(next);
    quit = apply(model.Update(msg));
    if (model.log_updates() != shown_updates) {
      shown_updates = model.log_updates();
      std::string lines;
      for (const auto& line : model.log_lines()) lines += line + "\n";
      WriteAll(fd, lines);
    }
    if (std::string status = model.StatusLine(); status != shown_status) {
      shown_status = status;
      WriteAll(fd, status + "\n");
    }
  }
}

}  // namespace

Result<LogPreviewResult> NewLogPreview(const task::Context& ctx, LogPreviewConfig config,
                                       const LogPreviewOptions& options) {
  const std::string header = config.Header;
  LogPreviewModel model(std::move(config), options.client.value_or(tunnel::Client(options.socket_path)),
                        options.timings);
  const bool on_terminal = term::IsTerminal(options.output_fd) && term::OpenInputTerminal().has_value();
  if (on_terminal) {
    term::Program program(model, term::ProgramOptions{.output_fd = options.output_fd, .context = ctx});
    model.SetColorMode(program.color_mode());
    if (auto ran = program.Run(); !ran) return Fail(ran.error());
  } else {
    RunPlain(ctx, model, header, options.output_fd);
  }
  // An interrupt that ended the loop is the user's Ctrl+C.
  const bool interrupted = !model.finished();
  if (interrupted) model.Update(kInterrupt);
  return LogPreviewResult{model.completed(), model.error(), interrupted};
}

}  // namespace korvel::cli::tui
