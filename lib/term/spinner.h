// A spinner component for models: frames advanced by its own timed messages.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "lib/term/program.h"

namespace korvel::term {

class Spinner {
 public:
  // The braille dots, each followed by one blank, every 100 ms.
  static std::vector<std::string> DotFrames();

  Spinner(std::vector<std::string> frames, std::chrono::milliseconds interval, Style style);

  // The first tick; pass it on from the model's Init.
  Cmd Tick() const;
  // Advances on its own ticks (and returns the next); other messages: None.
  Cmd Update(const Msg& msg);
  std::string View(ColorMode mode) const;

  static constexpr int kTickMsg = -100;

 private:
  std::vector<std::string> frames_;
  std::chrono::milliseconds interval_;
  Style style_;
  size_t frame_ = 0;
  uint64_t id_;
};

}  // namespace korvel::term
