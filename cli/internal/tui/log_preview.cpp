#include "cli/internal/tui/log_preview.h"

#include <fmt/format.h>

#include "cli/internal/tui/log_tail.h"
#include "lib/term/style.h"
#include "lib/text/quote.h"

namespace korvel::cli::tui {

namespace {

constexpr size_t kShownLines = 5;
constexpr size_t kMaxShownBytes = 80;

// At most kMaxShownBytes bytes, cut before a UTF-8 continuation byte so that
// no character is split (a terminal would show a replacement glyph).
std::string Shorten(const std::string& line) {
  if (line.size() <= kMaxShownBytes) return line;
  size_t cut = kMaxShownBytes - 3;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  return line.substr(0, cut) + "...";
}

}  // namespace

LogPreviewModel::LogPreviewModel(LogPreviewConfig config, tunnel::Client client, LogPreviewTimings timings,
                                 std::function<task::Clock::time_point()> now)
    : config_(std::move(config)), client_(std::move(client)), timings_(timings), now_(std::move(now)) {}

term::Cmd LogPreviewModel::Init() {
  return term::Cmd::After(timings_.first_log_read, term::Msg::Custom(kInitCompleteMsg))
      .And(term::Cmd::After(timings_.status_interval, term::Msg::Custom(kStatusUpdateMsg)));
}

term::Cmd LogPreviewModel::Update(const term::Msg& msg) {
  if (msg.IsKey(term::KeyType::kCtrlC)) {
    if (config_.OnEarlyExit) config_.OnEarlyExit(client_);
    completed_ = false;
    return Quit();
  }
  if (msg.Is(kInitCompleteMsg)) return term::Cmd::After(timings_.log_interval, term::Msg::Custom(kLogUpdateMsg));
  if (msg.Is(kLogUpdateMsg)) return UpdateLog();
  if (msg.Is(kStatusUpdateMsg)) return UpdateStatus();
  return term::Cmd::None();
}

term::Cmd LogPreviewModel::UpdateLog() {
  LogTail tail = GetLastLogLines(config_.LogFile, kShownLines, last_log_pos_);
  if (tail.position != last_log_pos_) {
    last_log_pos_ = tail.position;
    // The log holds what the engine and the portal said: escaped, so that
    // both the screen and the plain lines show it without its controls.
    log_lines_.clear();
    for (const std::string& line : tail.lines) log_lines_.push_back(text::EscapeControls(line));
    ++log_updates_;
  }
  return term::Cmd::After(timings_.log_interval, term::Msg::Custom(kLogUpdateMsg));
}

term::Cmd LogPreviewModel::UpdateStatus() {
  if (client_.IsRunning()) {
    // A failed read keeps the record of the last good one.
    if (auto status = client_.GetStatus()) {
      status_ = std::move(*status);
      // Once registered, an error is the engine's to recover from.
      if (status_->Error && !status_->Registered) {
        error_ = status_->Error;
        if (config_.OnError) config_.OnError(client_, *error_);
        completed_ = false;
        return Quit();
      }
    }
  } else {
    status_.reset();
  }
  if (config_.exit_condition) {
    auto [done, ok] = config_.exit_condition(client_, status_ ? &*status_ : nullptr);
    if (done) {
      if (!completed_time_) {
        completed_time_ = now_();
        completed_ = ok;
      } else if (now_() - *completed_time_ >= timings_.hold) {
        return Quit();
      }
    } else {
      completed_time_.reset();
    }
  }
  return term::Cmd::After(timings_.status_interval, term::Msg::Custom(kStatusUpdateMsg));
}

term::Cmd LogPreviewModel::Quit() {
  finished_ = true;
  return term::Cmd::Quit();
}

std::string LogPreviewModel::StatusLine() const {
  const bool running = client_.IsRunning();
  return "Status: " + (config_.status_formatter ? config_.status_formatter(running, status_ ? &*status_ : nullptr)
                                                : std::string());
}

std::string LogPreviewModel::View() const {
  const term::Style line_style{.foreground = term::Color::Ansi256(248)};
  std::string view = config_.Header + "\n";
  for (size_t i = 0; i < kShownLines; ++i) {
    if (i < log_lines_.size()) view += line_style.Render(Shorten(log_lines_[i]), color_mode_);
    view += "\n";
  }
  return view + StatusLine();
}

}  // namespace korvel::cli::tui
