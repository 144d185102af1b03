// A Writer that keeps what is written, so a test can read the console lines.
#pragma once

#include <string>
#include <string_view>

#include "cli/internal/logger/logger.h"

namespace korvel::cli::logger {

class StringWriter final : public Writer {
 public:
  // color: what SupportsColor answers, as a terminal would.
  explicit StringWriter(bool color = false) : color_(color) {}
  void Write(std::string_view text) override { text_ += text; }
  bool SupportsColor() const override { return color_; }
  const std::string& text() const { return text_; }
  void Clear() { text_.clear(); }

 private:
  bool color_;
  std::string text_;
};

}  // namespace korvel::cli::logger
