// Secrets given in a file or on standard input instead of the command line,
// where every local user can read them in the process list.
#pragma once

#include <unistd.h>

#include <string>

#include "lib/errors/errors.h"

namespace korvel::cli::utils {

// Reads the secret from the file at source, or from input_fd when source is
// "-", with one trailing line feed (and a carriage return before it) removed.
// Errors: the reading's, "is empty", "is larger than 64 KiB".
Result<std::string> ReadSecretInput(const std::string& source, int input_fd = STDIN_FILENO);

}  // namespace korvel::cli::utils
