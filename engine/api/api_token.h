// The bearer token of the TCP local API.
#pragma once

#include <sys/types.h>

#include <string>

#include "lib/errors/errors.h"

namespace korvel::engine::api {

// 32 random bytes as 64 hexadecimal characters.
Result<std::string> GenerateAPIToken();

// Replaces `path` with the token and a line feed, mode 0600, owned by
// `owner_uid`, so only that user and root can read it. Errors name the path,
// never the token.
Status WriteAPIToken(const std::string& path, const std::string& token, uid_t owner_uid);

}  // namespace korvel::engine::api
