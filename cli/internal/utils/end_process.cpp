/*
 * Flushes the C++ streams before the C streams they may write into, then exits.
 */
#include "cli/internal/utils/end_process.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace korvel::cli::utils {

void EndProcess(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::exit(status);
}

}  // namespace korvel::cli::utils
