// The principals file: which certificate principals each local user accepts.
// One JSON object from user names to lists of principals, read by the
// `principals` command for sshd's AuthorizedPrincipalsCommand.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/task/context.h"

namespace korvel::cli::authdaemon {

using PrincipalsMap = std::map<std::string, std::vector<std::string>>;

// The file's text: two-space indents, keys in sorted order, a final line feed.
std::string EncodePrincipals(const PrincipalsMap& principals);
// Errors read as Go's decoder words them.
Result<PrincipalsMap> ParsePrincipals(std::string_view text);

// The principals recorded for exactly that user name; none when the file or
// the user is missing. The file is read with this process's rights: a
// regular file of at most 16 MiB, or a FIFO whose wait or read ends with
// ctx; never a device. Errors: "principals file path is required",
// "read principals file: ...", "parse principals file: ...".
Result<std::vector<std::string>> GetPrincipals(const task::Context& ctx, const std::string& path,
                                               const std::string& username);

// Adds the user name itself and the principal to the user's list (each once).
// The read-modify-write runs under one lock for the process and a flock on
// "<path>.lock" (mode 0600, only root may open it) for other processes,
// and the file is replaced through a
// rename, so readers never see half a file. A file that cannot be read or
// parsed is left as it is and the call fails: rewriting it would drop every
// other user's principals; so is a list that would make the file larger than
// GetPrincipals reads. lock_timeout bounds the wait for the flock.
Status WritePrincipals(const std::string& path, const std::string& username, const std::string& principal,
                       std::chrono::milliseconds lock_timeout = std::chrono::seconds(5));

// Removes the file; a missing one is no error.
Status RemovePrincipalsFile(const std::string& path);

}  // namespace korvel::cli::authdaemon
