// Reading a whole file that a user can replace with anything: a FIFO that
// never gets a writer, a link to /dev/zero or to a device whose open acts, a
// sparse file of gigabytes.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "lib/errors/errors.h"
#include "lib/fsutil/user_files.h"

namespace korvel::fsutil {

// What OpenToRead opens besides a regular file and the null device.
struct ReadableKinds {
  bool fifo = false;       // a pipe or FIFO, opened without waiting for a writer
  bool directory = false;  // opened, so that reading it reports EISDIR
};

// Opens path for reading (close-on-exec, non-blocking, no controlling
// terminal) with identity's file-system rights, links followed as that user
// follows them. The type is checked on an O_PATH descriptor, which neither
// runs a device's open handler nor waits for a FIFO's writer, and the file is
// then opened through that descriptor, so it cannot be swapped in between.
// The null device opens (it reads as empty); other devices, sockets, and the
// kinds not allowed are refused unopened. Errors: "open <path>: <reason>"
// (ErrorCode::kNotFound when it does not exist), "read <path>: is a
// directory", "read <path>: not a regular file".
Result<OpenedFile> OpenToRead(const std::string& path, const FileIdentity& identity, ReadableKinds also = {});

// The whole content of path, read as identity (by default the user that sudo
// ran this process for), when it is a regular file of at most max_bytes or
// the null device; as OpenToRead allowing nothing more. No more than
// max_bytes are ever read. Further errors: "read <path>: file is larger than
// <cap>" with the cap in MiB or bytes, "read <path>: <reason>".
Result<std::string> ReadRegularFile(const std::string& path, std::size_t max_bytes,
                                    const FileIdentity& identity = InvokerIdentity());

// The rest of a regular file (or the null device) that OpenToRead opened,
// with the cap and errors of ReadRegularFile; path is for messages.
Result<std::string> ReadOpenedFile(const OpenedFile& file, const std::string& path, std::size_t max_bytes);

// "4 MiB" for a whole number of MiB, else "N bytes".
std::string SizeText(std::size_t bytes);

}  // namespace korvel::fsutil
