// The start-up and shut-down screen: a header, the newest lines of the client
// log file and a status line read from the engine's local API, until a
// caller's exit condition has held for a while, the engine reports an error
// before it registered, or the user interrupts.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/internal/tui/log_tail.h"
#include "cli/internal/tunnel/client.h"
#include "cli/internal/tunnel/records.h"
#include "lib/errors/errors.h"
#include "lib/task/context.h"
#include "lib/term/program.h"

namespace korvel::cli::tui {

// (done, ok) for the engine and its last status record (nullptr: none).
using ExitCondition = std::function<std::pair<bool, bool>(const tunnel::Client&, const tunnel::StatusResponse*)>;
// The status line's text, given whether the engine runs and its last record.
using StatusFormatter = std::function<std::string(bool running, const tunnel::StatusResponse*)>;

struct LogPreviewConfig {
  std::string LogFile;
  std::string Header;
  ExitCondition exit_condition;
  // Both optional. They run on the screen's loop, so they finish before it ends.
  std::function<void(const tunnel::Client&)> OnEarlyExit;
  std::function<void(const tunnel::Client&, const tunnel::StatusError&)> OnError;
  StatusFormatter status_formatter;
};

struct LogPreviewTimings {
  std::chrono::milliseconds first_log_read{200};
  std::chrono::milliseconds log_interval{200};
  std::chrono::milliseconds status_interval{500};
  // How long the exit condition must hold, measured between status reads.
  std::chrono::milliseconds hold{1000};
};

// Drives the screen; the toolkit's loop (or the plain runner) hands it one
// message at a time.
class LogPreviewModel : public term::Model {
 public:
  static constexpr int kInitCompleteMsg = 1;
  static constexpr int kLogUpdateMsg = 2;
  static constexpr int kStatusUpdateMsg = 3;

  LogPreviewModel(LogPreviewConfig config, tunnel::Client client, LogPreviewTimings timings = {},
                  std::function<task::Clock::time_point()> now = task::Clock::now);

  term::Cmd Init() override;
  term::Cmd Update(const term::Msg& msg) override;
  std::string View() const override;
  void SetColorMode(term::ColorMode mode) { color_mode_ = mode; }

  // "Status: " and the formatter's text (asks the engine whether it runs).
  std::string StatusLine() const;

  // Whether an update has quit the screen.
  bool finished() const { return finished_; }
  bool completed() const { return completed_; }
  const std::optional<tunnel::StatusError>& error() const { return error_; }
  const std::vector<std::string>& log_lines() const { return log_lines_; }
  // Counts the reads that replaced the lines shown.
  uint64_t log_updates() const { return log_updates_; }
  const std::optional<tunnel::StatusResponse>& status() const { return status_; }

 private:
  term::Cmd UpdateLog();
  term::Cmd UpdateStatus();
  term::Cmd Quit();

  LogPreviewConfig config_;
  tunnel::Client client_;
  LogPreviewTimings timings_;
  std::function<task::Clock::time_point()> now_;
  term::ColorMode color_mode_ = term::ColorMode::kNone;

  std::vector<std::string> log_lines_;  // at most five
  uint64_t log_updates_ = 0;
  std::optional<tunnel::StatusResponse> status_;
  LogPosition last_log_pos_;
  std::optional<task::Clock::time_point> completed_time_;
  bool completed_ = false;
  std::optional<tunnel::StatusError> error_;
  bool finished_ = false;
};

struct LogPreviewResult {
  bool completed = false;
  // The engine's error that ended the screen.
  std::optional<tunnel::StatusError> error;
  // The end of ctx ended the screen, not the screen itself (nor a Ctrl+C
  // key on the terminal).
  bool interrupted = false;
};

struct LogPreviewOptions {
  std::string socket_path = tunnel::kSocketPath;
  // Set: the engine the screen follows instead of any on socket_path.
  std::optional<tunnel::Client> client;
  LogPreviewTimings timings;
  int output_fd = 1;
};

// Runs the screen to its end. On a terminal it redraws in place and Ctrl+C
// is a key; without one it prints the header, new log lines and each new
// status line as plain lines, and an interrupt (the end of ctx) is the
// Ctrl+C. In both cases the end of ctx counts as Ctrl+C, so an interrupted
// start-up still stops the engine. Fails only when the terminal cannot be
// set up.
Result<LogPreviewResult> NewLogPreview(const task::Context& ctx, LogPreviewConfig config,
                                       const LogPreviewOptions& options = {});

}  // namespace korvel::cli::tui
