/*
 * Takes the key out of a request's head and compares it with the expected one by SHA-256 digest.
 * PresentedKey gives an empty string when neither header holds a key, and Matches refuses that
 * before it hashes anything.
 */
#include "cli/internal/authdaemon/key_check.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "lib/text/strings.h"

namespace korvel::cli::authdaemon {

namespace {

std::array<unsigned char, 32> Digest(std::string_view text) {
  std::array<unsigned char, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

}  // namespace

PresharedKey::PresharedKey(std::string_view key) : digest_(Digest(key)) {}

bool PresharedKey::Matches(std::string_view candidate) const {
  // A PresharedKey built from an empty key has a digest too, which an empty candidate would match
  // without this line.
  if (candidate.empty()) return false;
  std::array<unsigned char, 32> digest = Digest(candidate);
  return CRYPTO_memcmp(digest.data(), digest_.data(), digest.size()) == 0;
}

std::string PresentedKey(const HttpRequest& head) {
  constexpr std::string_view kBearer = "Bearer ";
  std::string authorization = head.Header("Authorization");
  // The prefix is case-sensitive: "bearer abc" falls through to X-Preshared-Key.
  if (std::string_view(authorization).starts_with(kBearer)) {
    std::string_view key = text::TrimSpace(std::string_view(authorization).substr(kBearer.size()));
    if (!key.empty()) return std::string(key);
  }
  return std::string(text::TrimSpace(head.Header("X-Preshared-Key")));
}

}  // namespace korvel::cli::authdaemon
