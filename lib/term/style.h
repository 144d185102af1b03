// Terminal text styles: bold and foreground colours, with the colour depth the
// terminal supports (none without a terminal, with NO_COLOR or TERM=dumb).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvel::term {

enum class ColorMode { kNone, kBasic, k256 };

// The colour depth for output on fd: kNone when fd is no terminal, NO_COLOR is
// set (any value) or TERM is "dumb"; k256 when TERM or COLORTERM says so; else kBasic.
ColorMode DetectColorMode(int fd);

class Color {
 public:
  Color() = default;
  // 0-15: the terminal's own palette (6 is cyan in the standard one).
  static Color Basic(uint8_t index) { return Color(Kind::kBasic, index); }
  // 0-255 of the 256-colour palette; shown as the nearest basic colour on
  // terminals with 16 colours.
  static Color Ansi256(uint8_t index) { return Color(Kind::k256, index); }

  bool empty() const { return kind_ == Kind::kNone; }
  // The SGR parameters for this colour as foreground, or "" when none.
  std::string ForegroundSgr(ColorMode mode) const;

 private:
  enum class Kind { kNone, kBasic, k256 };
  Color(Kind kind, uint8_t index) : kind_(kind), index_(index) {}
  Kind kind_ = Kind::kNone;
  uint8_t index_ = 0;
};

struct Style {
  bool bold = false;
  bool faint = false;
  Color foreground;

  // text wrapped in the style's escape sequences; text unchanged with kNone.
  // Each line is styled on its own so borders and padding stay intact.
  std::string Render(std::string_view text, ColorMode mode) const;
};

}  // namespace korvel::term
