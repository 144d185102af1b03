/*
 * Picks the colour depth for a descriptor and turns styles into SGR escape sequences.
 * Style::Render collects the parameters, asking Color for the foreground at the given depth, and
 * wraps each line of text in them.
 */
#include "lib/term/style.h"

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

namespace korvel::term {
namespace {

// The nearest of the 16 basic colours for a 256-palette index.
uint8_t NearestBasic(uint8_t index) {
  if (index < 16) return index;
  if (index >= 232) {  // grey ramp
    int level = index - 232;
    if (level < 6) return 0;
    if (level < 14) return 8;
    if (level < 20) return 7;
    return 15;
  }
  // Palette entries 16 to 231 form a 6x6x6 cube, with red weighing 36, green 6 and blue 1. Index
  // 220 gives 204, so r=5, g=4, b=0; red and green are on (3), and a level above 3 adds 8, giving
  // bright yellow, 11.
  int c = index - 16;
  int r = c / 36, g = (c / 6) % 6, b = c % 6;
  int bright = (r > 3 || g > 3 || b > 3) ? 8 : 0;
  auto on = [](int v) { return v >= 2 ? 1 : 0; };
  int basic = on(r) | (on(g) << 1) | (on(b) << 2);
  if (basic == 0) return r + g + b > 3 ? 8 : 0;
  return static_cast<uint8_t>(basic + bright);
}

std::string BasicSgr(uint8_t index) {
  // Colours 0-7 map to 30-37 and 8-15 to 90-97, so 11 becomes 93.
  return index < 8 ? fmt::format("{}", 30 + index) : fmt::format("{}", 90 + index - 8);
}

}  // namespace

ColorMode DetectColorMode(int fd) {
  if (std::getenv("NO_COLOR") != nullptr) return ColorMode::kNone;
  if (::isatty(fd) == 0) return ColorMode::kNone;
  const char* term = std::getenv("TERM");
  std::string_view t = term != nullptr ? term : "";
  if (t.empty() || t == "dumb") return ColorMode::kNone;
  const char* colorterm = std::getenv("COLORTERM");
  if (t.find("256color") != std::string_view::npos || (colorterm != nullptr && *colorterm != '\0')) {
    return ColorMode::k256;
  }
  return ColorMode::kBasic;
}

std::string Color::ForegroundSgr(ColorMode mode) const {
  if (mode == ColorMode::kNone || kind_ == Kind::kNone) return "";
  // The mask keeps the index within the 16 colours; these codes are used at both colour depths.
  if (kind_ == Kind::kBasic) return BasicSgr(index_ & 15);
  if (mode == ColorMode::kBasic) return BasicSgr(NearestBasic(index_));
  return fmt::format("38;5;{}", index_);
}

std::string Style::Render(std::string_view text, ColorMode mode) const {
  if (mode == ColorMode::kNone) return std::string(text);
  std::string params;
  auto add = [&](std::string_view p) {
    if (p.empty()) return;
    if (!params.empty()) params += ';';
    params += p;
  };
  if (bold) add("1");
  if (faint) add("2");
  add(foreground.ForegroundSgr(mode));
  if (params.empty()) return std::string(text);
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Empty lines get no escape sequences, and the reset comes before the newline so no style runs
    // into the next line.
    if (!line.empty()) out += "\x1b[" + params + "m" + std::string(line) + "\x1b[0m";
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

}  // namespace korvel::term
