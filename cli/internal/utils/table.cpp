/*
 * Joins each row's cells with tabs into one line and passes it to a TabWriter, whose lambda writes
 * the aligned text to out.
 */
#include "cli/internal/utils/table.h"

#include "lib/text/tabwriter.h"

namespace korvel::cli::utils {
namespace {

std::string JoinTabs(const std::vector<std::string>& cells) {
  std::string line;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) line += '\t';
    line += cells[i];
  }
  return line + "\n";
}

}  // namespace

void PrintTable(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows,
                std::ostream& out) {
  text::TabWriter writer([&out](std::string_view chunk) { out.write(chunk.data(), static_cast<std::streamsize>(chunk.size())); },
                         0, 8, 2, ' ');
  writer.Write(JoinTabs(headers));
  for (const auto& row : rows) writer.Write(JoinTabs(row));
  // Has to come before out.flush(), since the writer may still hold text that it has not passed
  // on.
  writer.Flush();
  out.flush();
}

}  // namespace korvel::cli::utils
