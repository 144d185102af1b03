// Inline prompts: a text input, a yes/no confirmation and a single choice
// with filtering. Each needs a terminal; without one it fails with the
// terminal's error. Esc and Ctrl+C abort with kUserAbortedText (code
// kCancelled). The answered prompt stays on the screen.
#pragma once

#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/task/context.h"

namespace korvel::term {

inline constexpr const char* kUserAbortedText = "user aborted";

struct InputOptions {
  std::string title;
  std::string placeholder;
  std::string value;  // initial text
};
Result<std::string> Input(const InputOptions& options, const task::Context& ctx = task::Context::Background());

struct ConfirmOptions {
  std::string title;
  std::string description;
  bool preset = false;  // the answer Enter gives without a move
  std::string affirmative = "Yes";
  std::string negative = "No";
};
// Left/right (h/l, Tab) move between the answers, y/n answer at once, Enter
// takes the selected one.
Result<bool> Confirm(const ConfirmOptions& options, const task::Context& ctx = task::Context::Background());

struct SelectOptions {
  std::string title;
  std::vector<std::string> labels;
};
// Up/down (k/j) move, "/" starts filtering by typed text (case-insensitive),
// Enter picks. Returns the index into labels.
Result<size_t> Select(const SelectOptions& options, const task::Context& ctx = task::Context::Background());

}  // namespace korvel::term
