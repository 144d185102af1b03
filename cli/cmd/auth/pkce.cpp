// PKCE values (RFC 7636, method S256) and the device name the portal shows.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include "cli/cmd/auth/login.h"

namespace korvel::cli::cmd::auth {
namespace {

std::string Base64URL(const unsigned char* data, size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

}  // namespace

Result<std::string> GenerateCodeVerifier() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Failf("crypto/rand: random source unavailable");
  return Base64URL(bytes, sizeof bytes);
}

std::string ComputeCodeChallenge(std::string_view verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &size, EVP_sha256(), nullptr);
  return Base64URL(digest, size);
}

std::string GetDeviceName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "Korvel-CLI";
  return name;
}

}  // namespace korvel::cli::cmd::auth
