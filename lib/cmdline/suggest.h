// "Did you mean this?" for a mistyped command name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvel::cmdline {

// The names within two edits of `typed` (one for words of up to three
// letters) or beginning with it, ignoring ASCII letter case, in the order given.
std::vector<std::string> SuggestionsFor(std::string_view typed, const std::vector<std::string>& names);

// Edits (insertions, deletions, substitutions) between a and b, ignoring
// ASCII letter case.
size_t EditDistance(std::string_view a, std::string_view b);

}  // namespace korvel::cmdline
