// Reading a whole file that a user can replace with anything: a FIFO that
// never gets a writer, a link to /dev/zero, a sparse file of gigabytes.
#pragma once

#include <cstddef>
#include <string>

#include "lib/errors/errors.h"

namespace korvel::fsutil {

// The whole content of path when it is a regular file (links followed) of at
// most max_bytes. Opening never waits for a FIFO's writer, and no more than
// max_bytes are ever read. Errors: "open <path>: <reason>" (ErrorCode::kNotFound
// when it does not exist), "read <path>: is a directory", "read <path>: not a
// regular file", "read <path>: file is larger than <cap>" with the cap in MiB
// or bytes, "read <path>: <reason>".
Result<std::string> ReadRegularFile(const std::string& path, std::size_t max_bytes);

// "4 MiB" for a whole number of MiB, else "N bytes".
std::string SizeText(std::size_t bytes);

}  // namespace korvel::fsutil
