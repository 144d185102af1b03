// The CA file that the host's SSH server trusts for user certificates.
#pragma once

#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace korvel::cli::authdaemon {

// The text with surrounding white space removed and one line feed added; an
// empty or blank text stays empty.
std::string NormalizeCAText(std::string_view text);

// Whether a normalised, non-empty text is a list of OpenSSH public keys, one
// "type base64 [comment]" per line (blank lines and "#" comments allowed, at
// least one key), the way sshd reads TrustedUserCAKeys.
Status ValidateCAText(std::string_view normalized);

// Writes the CA file when its content differs from the normalised text
// (with force off only when there is no readable file). An empty text never
// empties the file, and a text that is not public keys is refused. The file
// is replaced through a root-owned 0644 temporary file and a rename, so sshd
// never reads half of it.
Status WriteCACertIfNotExists(const std::string& path, std::string_view ca_text, bool force);

}  // namespace korvel::cli::authdaemon
