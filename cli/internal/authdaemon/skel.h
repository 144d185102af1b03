// Filling a home folder from the skeleton folder without ever following a
// symbolic link on the home side: the user owns that tree and could plant a
// link that makes root write or chown any file.
#pragma once

#include <sys/types.h>

#include <string>

#include "cli/internal/authdaemon/problems.h"
#include "lib/errors/errors.h"

namespace korvel::cli::authdaemon {

// Copies what the destination lacks, recursively in name order: folders are
// made (0755) and given to uid:gid, files (and the targets of links in the
// source) are written with mode 0644 and given to uid:gid. Existing entries
// are never overwritten and existing folders keep their owner. A missing
// source ends silently; other failures are added to problems.
void CopySkelInto(const std::string& source, const std::string& destination, uid_t uid, gid_t gid, Problems& problems);

// Makes a missing home folder (0755, with its parents) and gives it to
// uid:gid through a descriptor opened without following links.
Status MakeHomeFolder(const std::string& home, uid_t uid, gid_t gid);

}  // namespace korvel::cli::authdaemon
