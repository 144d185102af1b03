/*
 * Finds known names close to a mistyped word, by edit distance or by shared beginning, ignoring
 * case.
 */
#include "lib/cmdline/suggest.h"

#include <algorithm>
#include <cctype>
#include <numeric>

namespace korvel::cmdline {

namespace {

// Two edits, but at most half the typed word: "sw" should not suggest "up".
size_t MaxDistance(std::string_view typed) { return std::min<size_t>(2, std::max<size_t>(1, typed.size() / 2)); }

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

}  // namespace

size_t EditDistance(std::string_view a, std::string_view b) {
  // One row of the distance table is enough: row[j] is the cost of turning the part of a read so
  // far into the first j letters of b.
  std::vector<size_t> row(b.size() + 1);
  std::iota(row.begin(), row.end(), size_t{0});
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      size_t cost = Lower(a[i - 1]) == Lower(b[j - 1]) ? 0 : 1;
      // The old row[j] is saved in above because it is the next column's diagonal.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + cost});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::vector<std::string> SuggestionsFor(std::string_view typed, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    // The size check must come first, since equal reads typed.size() characters of name.
    bool prefix = name.size() >= typed.size() &&
                  std::equal(typed.begin(), typed.end(), name.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
    if (EditDistance(typed, name) <= MaxDistance(typed) || (prefix && !typed.empty())) out.push_back(name);
  }
  return out;
}

}  // namespace korvel::cmdline
