// A rounded border around a block of text.
#pragma once

#include <string>
#include <string_view>

#include "lib/term/style.h"

namespace korvel::term {

struct BoxOptions {
  Color border;
  int padding_vertical = 1;    // empty lines inside, above and below
  int padding_horizontal = 2;  // blanks inside, left and right
  int margin_vertical = 1;     // empty lines outside, above and below
};

// content (lines may carry escape sequences) framed with ╭ ╮ ╰ ╯ ─ │. Lines
// are padded to the widest one, measured in terminal cells without the escape
// sequences. No final line feed.
std::string RoundedBox(std::string_view content, const BoxOptions& options, ColorMode mode);

}  // namespace korvel::term
