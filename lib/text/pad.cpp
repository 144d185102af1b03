/*
 * Fills text with blanks on one side up to a width, both directions using the same measuring
 * function. For "中" and width 4 that means three blanks when counting code points and two when
 * counting columns.
 */
#include "lib/text/pad.h"

#include "lib/text/utf8.h"

namespace korvel::text {
namespace {

std::size_t Measured(std::string_view text, Measure measure) {
  return measure == Measure::kCodePoints ? RuneCount(text) : DisplayWidth(text);
}

}  // namespace

std::string PadRight(std::string_view text, std::size_t width, Measure measure) {
  std::string out(text);
  std::size_t have = Measured(text, measure);
  // The sizes are unsigned, so the subtraction would wrap to a huge count for text wider than
  // width.
  if (have < width) out.append(width - have, ' ');
  return out;
}

std::string PadLeft(std::string_view text, std::size_t width, Measure measure) {
  std::size_t have = Measured(text, measure);
  std::string out;
  if (have < width) out.append(width - have, ' ');
  out += text;
  return out;
}

}  // namespace korvel::text
