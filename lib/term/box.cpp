/*
 * Frames a block of text in three passes: it splits the content at line feeds and adds the
 * vertical padding, measures the widest line, then renders each row filled up to that width.
 */
#include "lib/term/box.h"

#include <vector>

#include "lib/text/utf8.h"

namespace korvel::term {
namespace {

// The string constructor repeats a single byte, while the border's ─ takes three in UTF-8.
std::string Repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

}  // namespace

std::string RoundedBox(std::string_view content, const BoxOptions& options, ColorMode mode) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    // Empty content still gives one line, and a final line feed gives an empty last one: "a\n"
    // becomes "a" and "".
    size_t nl = content.find('\n', start);
    lines.emplace_back(content.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  for (int i = 0; i < options.padding_vertical; ++i) {
    lines.insert(lines.begin(), "");
    lines.emplace_back("");
  }
  size_t width = 0;
  for (const auto& line : lines) width = std::max(width, text::DisplayWidth(line));
  // A widest line of 5 cells with padding 2 gives 9 cells between the corners.
  size_t inner = width + 2 * static_cast<size_t>(options.padding_horizontal);

  Style border{.foreground = options.border};
  std::string pad(static_cast<size_t>(options.padding_horizontal), ' ');
  std::string out;
  for (int i = 0; i < options.margin_vertical; ++i) out += "\n";
  out += border.Render("╭" + Repeat("─", inner) + "╮", mode) + "\n";
  for (const auto& line : lines) {
    // The fill is counted in cells, not bytes, and can't wrap below zero because width is the
    // maximum over these same lines.
    out += border.Render("│", mode) + pad + line + std::string(width - text::DisplayWidth(line), ' ') + pad +
           border.Render("│", mode) + "\n";
  }
  out += border.Render("╰" + Repeat("─", inner) + "╯", mode);
  for (int i = 0; i < options.margin_vertical; ++i) out += "\n";
  return out;
}

}  // namespace korvel::term
