// Cutting long texts for log lines.
#pragma once

#include <cstddef>
#include <string>

namespace korvel::text {

// The longest message a log or console line keeps: an error can carry a
// server's whole reply body (megabytes).
inline constexpr std::size_t kMaxMessageBytes = 8192;

// Text of at most max_bytes stays as it is. Longer text keeps at most its
// first max_bytes, ending before a UTF-8 character that would be split, and
// ends in " [... N bytes cut]", N being the bytes dropped. Both loggers, the
// commands' error lines and `logs` cut by this rule.
std::string CutLongText(std::string text, std::size_t max_bytes);

// The same for a text of which only the start was kept: head holds its first
// bytes (at least max_bytes + 1 of them when whole_length is larger, so that
// the start of the next character shows) and whole_length is its full size.
std::string CutLongText(std::string head, std::size_t whole_length, std::size_t max_bytes);

}  // namespace korvel::text
