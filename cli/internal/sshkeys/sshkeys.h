// Key pairs for one SSH login: an Ed25519 key made for a single invocation,
// its private key in OpenSSH's own file format and its public key in the
// authorized-keys form that the portal signs.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace korvel::cli::sshkeys {

inline constexpr std::string_view kEd25519KeyType = "ssh-ed25519";

struct KeyPair {
  std::string private_key;  // "-----BEGIN OPENSSH PRIVATE KEY-----" ... , unencrypted
  std::string public_key;   // "ssh-ed25519 AAAA...", no comment, no line feed
};

// A fresh Ed25519 key pair from the system's random source.
// Errors: "generate key: ...", "marshal private key: ...".
Result<KeyPair> GenerateKeyPair();

// The 64-byte Ed25519 private key as OpenSSH keeps it: the 32-byte seed
// followed by the 32-byte public key.
using Ed25519PrivateKey = std::array<uint8_t, 64>;

// The PEM text of an unencrypted "openssh-key-v1" record holding the key,
// with an empty comment and a random check value. Fails only when the random
// source does.
Result<std::string> MarshalOpenSSHPrivateKey(const Ed25519PrivateKey& key);

// "ssh-ed25519 " and the Base64 of the public key blob.
std::string MarshalAuthorizedKey(const std::array<uint8_t, 32>& public_key);

}  // namespace korvel::cli::sshkeys
