// Cutting long texts for log lines.
#pragma once

#include <cstddef>
#include <string>

namespace korvel::text {

// Text of at most max_bytes stays as it is. Longer text keeps at most its
// first max_bytes, ending before a UTF-8 character that would be split, and
// ends in " [... N bytes cut]", N being the bytes dropped. Both loggers cut
// their messages by this rule.
std::string CutLongText(std::string text, std::size_t max_bytes);

}  // namespace korvel::text
