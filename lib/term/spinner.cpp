/*
 * Animates a frame list by a chain of timed messages: each tick the spinner recognises as its own
 * advances the frame and schedules the next.
 */
#include "lib/term/spinner.h"

#include <atomic>

namespace korvel::term {
namespace {
// Starts at 1, so a custom message with the default tag 0 matches no spinner.
std::atomic<uint64_t> g_next_spinner_id{1};
}

std::vector<std::string> Spinner::DotFrames() {
  return {"⣾ ", "⣽ ", "⣻ ", "⢿ ", "⡿ ", "⣟ ", "⣯ ", "⣷ "};
}

Spinner::Spinner(std::vector<std::string> frames, std::chrono::milliseconds interval, Style style)
    : frames_(std::move(frames)), interval_(interval), style_(style), id_(g_next_spinner_id++) {}

Cmd Spinner::Tick() const { return Cmd::After(interval_, Msg::Custom(kTickMsg, id_)); }

Cmd Spinner::Update(const Msg& msg) {
  // Ticks of another spinner (or a stale one) are not ours.
  if (!msg.Is(kTickMsg) || msg.tag != id_) return Cmd::None();
  frame_ = (frame_ + 1) % frames_.size();
  return Tick();
}

std::string Spinner::View(ColorMode mode) const {
  if (frames_.empty()) return "";
  return style_.Render(frames_[frame_], mode);
}

}  // namespace korvel::term
