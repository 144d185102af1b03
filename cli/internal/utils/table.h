// The aligned tables several commands print.
#pragma once

#include <iostream>
#include <string>
#include <vector>

namespace korvel::cli::utils {

// One table on out, header line first: cells separated by two blanks at
// least, left-aligned to the widest cell of their column; the last cell of a
// line is not padded. Flushed before it returns.
void PrintTable(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows,
                std::ostream& out = std::cout);

}  // namespace korvel::cli::utils
