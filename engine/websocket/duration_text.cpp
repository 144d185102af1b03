/*
 * Turns a nanosecond count into log text by choosing the largest unit, up to seconds, whose whole
 * part is not zero, so 90 seconds stays "90s".
 */
#include "engine/websocket/duration_text.h"

#include <fmt/format.h>

namespace korvel::engine::websocket {
namespace {

// The value in the unit, with the fraction's trailing zeros dropped.
std::string Scaled(long long count, long long unit, int digits, const char* suffix) {
  std::string text = std::to_string(count / unit);
  long long fraction = count % unit;
  if (fraction != 0) {
    // Padding restores the fraction's leading zeros, so digits must match the zeros in unit:
    // 1,050,000 ns in ms leaves 50000, padded to "050000" and trimmed to "1.05ms".
    std::string part = fmt::format("{:0{}d}", fraction, digits);
    while (!part.empty() && part.back() == '0') part.pop_back();
    text += "." + part;
  }
  return text + suffix;
}

}  // namespace

std::string DurationText(std::chrono::nanoseconds duration) {
  long long ns = duration.count();
  if (ns == 0) return "0s";
  const char* sign = ns < 0 ? "-" : "";
  if (ns < 0) ns = -ns;
  if (ns < 1'000) return fmt::format("{}{}ns", sign, ns);
  if (ns < 1'000'000) return sign + Scaled(ns, 1'000, 3, "µs");
  if (ns < 1'000'000'000) return sign + Scaled(ns, 1'000'000, 6, "ms");
  return sign + Scaled(ns, 1'000'000'000, 9, "s");
}

}  // namespace korvel::engine::websocket
