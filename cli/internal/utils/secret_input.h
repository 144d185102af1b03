// Secrets given in a file or on standard input instead of the command line,
// where every local user can read them in the process list.
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/fsutil/user_files.h"
#include "lib/task/context.h"

namespace korvel::cli::utils {

// Reads the secret from the file at source, or from input_fd when source is
// "-", with one trailing line feed (and a carriage return before it) removed.
// The file is opened with identity's rights and without waiting: a regular
// file or a pipe (a FIFO, <(...)), never a device. ctx's end stops a read
// that waits for a writer. Errors: the opening's ("open <path>: ..."), the
// reading's, "is larger than 64 KiB", and for what is left after the line
// feed: "is empty", "holds only white space", "begins with white space",
// "ends with white space", "holds a control character" (below U+0020, DEL,
// U+0080..U+009F), "is not valid UTF-8" (CheckSecret).
Result<std::string> ReadSecretInput(const task::Context& ctx, const std::string& source,
                                    const fsutil::FileIdentity& identity, int input_fd = STDIN_FILENO);

// The one rule for a secret from any source (a file, a flag, the
// environment): a secret that can never match is refused, its fault named
// and the secret never shown. Errors: "is empty", "holds only white space",
// "begins with white space", "ends with white space", "holds a control
// character", "is not valid UTF-8".
Status CheckSecret(std::string_view secret);

}  // namespace korvel::cli::utils
