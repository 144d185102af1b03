// Column alignment of tab-separated text, as Go's text/tabwriter with no
// flags does it.
//
// A cell is text ended by a tab (or vertical tab); the text after a line's last
// tab is not part of any column and is written without fill. Adjacent lines
// with a cell in column k form a block, and column k of a block is as wide as
// its widest cell plus padding (at least minwidth). A line without any tab ends
// every block. Widths count terminal columns (DisplayWidth: a wide East Asian
// character two, a combining mark or a colour none), so that a table lines up
// on the screen also with Chinese cells.
// A form feed ends the line and every block.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::text {

class TabWriter {
 public:
  using Sink = std::function<void(std::string_view)>;

  // padchar '\t' pads with tabs, treating a tab as tabwidth columns.
  TabWriter(Sink sink, int minwidth, int tabwidth, int padding, char padchar);

  // Buffers text; lines are written to the sink once their blocks are complete.
  void Write(std::string_view text);
  // Ends the current cell and writes every buffered line.
  void Flush();

 private:
  struct Cell {
    std::size_t size = 0;   // bytes in buf_
    std::size_t width = 0;  // terminal columns
    bool htab = false;      // ended by a horizontal tab
  };

  void Reset();
  void Append(std::string_view text);
  void UpdateWidth();
  std::size_t TerminateCell(bool htab);
  void FlushBuffered();
  std::size_t Format(std::size_t pos, std::size_t line0, std::size_t line1);
  std::size_t WriteLines(std::size_t pos, std::size_t line0, std::size_t line1);
  void WritePadding(std::size_t text_width, std::size_t cell_width);

  Sink sink_;
  std::size_t minwidth_;
  std::size_t tabwidth_;
  std::size_t padding_;
  char padchar_;

  std::string buf_;        // text of the buffered cells
  std::size_t pos_ = 0;    // end of the text already counted in cell_.width
  Cell cell_;              // the cell being collected
  std::vector<std::vector<Cell>> lines_;
  std::vector<std::size_t> widths_;  // column widths of the block being formatted
};

}  // namespace korvel::text
