#include "lib/text/tabwriter.h"

#include <algorithm>

#include "lib/text/utf8.h"

namespace korvel::text {

TabWriter::TabWriter(Sink sink, int minwidth, int tabwidth, int padding, char padchar)
    : sink_(std::move(sink)),
      minwidth_(static_cast<std::size_t>(std::max(minwidth, 0))),
      tabwidth_(static_cast<std::size_t>(std::max(tabwidth, 0))),
      padding_(static_cast<std::size_t>(std::max(padding, 0))),
      padchar_(padchar) {
  Reset();
}

void TabWriter::Reset() {
  buf_.clear();
  pos_ = 0;
  cell_ = Cell{};
  lines_.clear();
  lines_.emplace_back();
  widths_.clear();
}

void TabWriter::Append(std::string_view text) {
  buf_ += text;
  cell_.size += text.size();
}

void TabWriter::UpdateWidth() {
  cell_.width += DisplayWidth(std::string_view(buf_).substr(pos_));
  pos_ = buf_.size();
}

std::size_t TabWriter::TerminateCell(bool htab) {
  cell_.htab = htab;
  lines_.back().push_back(cell_);
  cell_ = Cell{};
  return lines_.back().size();
}

void TabWriter::Write(std::string_view text) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch != '\t' && ch != '\v' && ch != '\n' && ch != '\f') continue;
    Append(text.substr(start, i - start));
    UpdateWidth();
    start = i + 1;
    const std::size_t cells = TerminateCell(ch == '\t');
    if (ch == '\n' || ch == '\f') {
      lines_.emplace_back();
      // A line of one cell cannot affect the lines after it (its only cell is
      // the unaligned last one), so everything buffered can go out now.
      if (ch == '\f' || cells == 1) FlushBuffered();
    }
  }
  Append(text.substr(start));
}

void TabWriter::Flush() { FlushBuffered(); }

void TabWriter::FlushBuffered() {
  if (cell_.size > 0) TerminateCell(false);
  Format(0, 0, lines_.size());
  Reset();
}

std::size_t TabWriter::Format(std::size_t pos, std::size_t line0, std::size_t line1) {
  const std::size_t column = widths_.size();
  for (std::size_t current = line0; current < line1; ++current) {
    if (column + 1 >= lines_[current].size()) continue;
    // This line has a cell in this column: a block starts here. Lines above
    // it are complete at this depth.
    pos = WriteLines(pos, line0, current);
    line0 = current;

    std::size_t width = minwidth_;
    for (; current < line1; ++current) {
      const std::vector<Cell>& line = lines_[current];
      if (column + 1 >= line.size()) break;
      width = std::max(width, line[column].width + padding_);
    }
    widths_.push_back(width);
    pos = Format(pos, line0, current);
    widths_.pop_back();
    line0 = current;
    if (current >= line1) break;
  }
  return WriteLines(pos, line0, line1);
}

std::size_t TabWriter::WriteLines(std::size_t pos, std::size_t line0, std::size_t line1) {
  for (std::size_t i = line0; i < line1; ++i) {
    const std::vector<Cell>& line = lines_[i];
    for (std::size_t j = 0; j < line.size(); ++j) {
      const Cell& cell = line[j];
      if (cell.size > 0) {
        sink_(std::string_view(buf_).substr(pos, cell.size));
        pos += cell.size;
      }
      if (j < widths_.size()) WritePadding(cell.width, widths_[j]);
    }
    if (i + 1 == lines_.size()) {
      // The last line has no line feed yet: write what the open cell holds.
      sink_(std::string_view(buf_).substr(pos, cell_.size));
      pos += cell_.size;
    } else {
      sink_("\n");
    }
  }
  return pos;
}

void TabWriter::WritePadding(std::size_t text_width, std::size_t cell_width) {
  if (padchar_ == '\t') {
    if (tabwidth_ == 0) return;
    // Round the cell up to a tab stop and fill with whole tabs.
    cell_width = (cell_width + tabwidth_ - 1) / tabwidth_ * tabwidth_;
    const std::size_t n = cell_width - text_width;
    sink_(std::string((n + tabwidth_ - 1) / tabwidth_, '\t'));
    return;
  }
  sink_(std::string(cell_width - text_width, padchar_));
}

}  // namespace korvel::text
