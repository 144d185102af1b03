// PKCE values (RFC 7636, method S256) and the device name the portal shows.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include "cli/cmd/auth/login.h"
#include "lib/text/base64.h"

namespace korvel::cli::cmd::auth {
namespace {

}  // namespace

// The verifier is 32 random bytes as URL-safe text. RAND_bytes reports success only with 1, and
// any other result fails the login before a challenge is made.
Result<std::string> GenerateCodeVerifier() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Failf("crypto/rand: random source unavailable");
  return text::Base64URLEncode(std::span<const uint8_t>(bytes, sizeof bytes));
}

// Hashes the encoded verifier text, not the 32 bytes behind it, because the other side recomputes
// the digest from the text it receives.
std::string ComputeCodeChallenge(std::string_view verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &size, EVP_sha256(), nullptr);
  return text::Base64URLEncode(std::span<const uint8_t>(digest, size));
}

std::string GetDeviceName() {
  // The last byte stays zero, so a name cut off by gethostname is still terminated.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "Korvel-CLI";
  return name;
}

}  // namespace korvel::cli::cmd::auth
