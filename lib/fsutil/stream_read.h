// Reading a descriptor that may never end or never be ready: a pipe whose
// writer stays, a FIFO, a log of hundreds of megabytes. A context's end stops
// the read; a blocked read(2) alone would not see a signal, which the signal
// thread takes.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/task/context.h"

namespace korvel::fsutil {

// Reads fd from its position to its end and hands each piece read to piece,
// which returns false to stop early. Before each read it waits in poll(2) for
// the descriptor or for ctx's end, so ctx stops a wait and a long copy alike;
// its error is returned then. For blocking and non-blocking descriptors.
Status ReadPieces(const task::Context& ctx, int fd, const std::function<bool(std::string_view)>& piece);

// All of fd from its position, stopped by ctx as ReadPieces. At most
// max_bytes + 1 bytes are kept: a longer result than max_bytes shows that the
// input was larger.
Result<std::string> ReadToEnd(const task::Context& ctx, int fd, std::size_t max_bytes);

}  // namespace korvel::fsutil
