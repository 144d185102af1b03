// The pre-shared key that every request to the daemon must present.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "cli/internal/authdaemon/https_server.h"

namespace korvel::cli::authdaemon {

// Holds only the key's SHA-256 digest. Comparing digests in constant time
// leaks neither the key's bytes nor its length through timing.
class PresharedKey {
 public:
  explicit PresharedKey(std::string_view key);
  // False for an empty candidate.
  bool Matches(std::string_view candidate) const;

 private:
  std::array<unsigned char, 32> digest_{};
};

// The key a request presents: the rest of an "Authorization" header that
// begins with "Bearer ", trimmed; when that is empty, the "X-Preshared-Key"
// header, trimmed.
std::string PresentedKey(const HttpRequest& head);

}  // namespace korvel::cli::authdaemon
