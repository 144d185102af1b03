// Padding to a width: in code points (as Go's fmt counts "%-10s") or in
// terminal columns (wide East Asian characters take two).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvel::text {

enum class Measure {
  kCodePoints,    // RuneCount
  kDisplayWidth,  // DisplayWidth
};

// Text followed (PadRight) or preceded (PadLeft) by blanks up to width; text
// that is already as wide is returned unchanged.
std::string PadRight(std::string_view text, std::size_t width, Measure measure = Measure::kCodePoints);
std::string PadLeft(std::string_view text, std::size_t width, Measure measure = Measure::kCodePoints);

}  // namespace korvel::text
