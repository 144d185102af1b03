/*
 * Creates the API token and stores it on disk. The two steps are separate, so the caller can hold
 * a token before deciding to replace the file.
 */
#include "engine/api/api_token.h"

#include <openssl/rand.h>

#include "lib/fsutil/atomic_file.h"

namespace korvel::engine::api {

Result<std::string> GenerateAPIToken() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Failf("failed to generate API token: no random bytes");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char byte : bytes) {
    // The high four bits come first: byte 0xa7 gives "a" (index 10), then "7".
    token.push_back(kHex[byte >> 4]);
    token.push_back(kHex[byte & 0xf]);
  }
  return token;
}

Status WriteAPIToken(const std::string& path, const std::string& token, uid_t owner_uid) {
  fsutil::AtomicWriteOptions options;
  options.mode = 0600;
  options.owner_uid = owner_uid;
  if (Status written = fsutil::WriteFileAtomic(path, token + "\n", options); !written) {
    return Fail(Wrapf(written.error(), "failed to write API token file {}", path));
  }
  return {};
}

}  // namespace korvel::engine::api
