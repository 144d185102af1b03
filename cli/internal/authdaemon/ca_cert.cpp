/*
 * Checks the text of a CA key file and puts it in place for the SSH server. WriteCACertIfNotExists
 * normalises the text, validates it line by line, compares it with the present file and only then
 * writes. Since both sides of the comparison are normalised, differences in surrounding white
 * space cause no rewrite.
 */
#include "cli/internal/authdaemon/ca_cert.h"

#include <libssh/libssh.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "cli/internal/logger/logger.h"
#include "lib/fsutil/atomic_file.h"
#include "lib/text/quote.h"
#include "lib/text/strings.h"
#include "lib/text/base64.h"

namespace korvel::cli::authdaemon {

namespace {

// The key types sshd accepts as certificate authorities (no certificates).
bool IsPlainKeyType(enum ssh_keytypes_e type) {
  // Certificate types and names libssh does not know end in default and are refused.
  switch (type) {
    case SSH_KEYTYPE_RSA:
    case SSH_KEYTYPE_ED25519:
    case SSH_KEYTYPE_ECDSA_P256:
    case SSH_KEYTYPE_ECDSA_P384:
    case SSH_KEYTYPE_ECDSA_P521:
    case SSH_KEYTYPE_SK_ECDSA:
    case SSH_KEYTYPE_SK_ED25519:
      return true;
    default:
      return false;
  }
}

// The first SSH string of a key blob: the key type its bytes say they are.
std::optional<std::string> BlobKeyType(std::string_view base64) {
  auto blob = text::Base64Decode(base64);
  if (!blob || blob->size() < 4) return std::nullopt;
  // Goes through unsigned char, since a negative char would be sign-extended and spoil the length.
  auto byte = [&blob](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>((*blob)[i])); };
  // Big-endian length: 00 00 00 0b says that the 11 characters of "ssh-ed25519" follow.
  uint32_t length = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // Compared with size - 4, which can't wrap after the check above, instead of adding 4 to a
  // length that may be near the 32-bit limit.
  if (length > blob->size() - 4) return std::nullopt;
  return blob->substr(4, length);
}

Status ValidateKeyLine(std::string_view line) {
  size_t blank = line.find_first_of(" \t");
  if (blank == std::string_view::npos) return Failf("no key data");
  std::string type_name(line.substr(0, blank));
  std::string_view rest = text::TrimSpace(line.substr(blank));
  std::string base64(rest.substr(0, rest.find_first_of(" \t")));
  enum ssh_keytypes_e type = ssh_key_type_from_name(type_name.c_str());
  if (!IsPlainKeyType(type)) return Failf("unknown key type {}", text::Quote(type_name));
  // An empty optional equals no string, so undecodable data fails here too, as does an ed25519
  // blob labelled "ssh-rsa".
  if (BlobKeyType(base64) != type_name) return Failf("key data is not a {} key", type_name);
  ssh_key key = nullptr;
  if (ssh_pki_import_pubkey_base64(base64.c_str(), type, &key) != SSH_OK) {
    return Failf("key data is not a {} key", type_name);
  }
  // The import serves as a check alone; the parsed key is not kept.
  ssh_key_free(key);
  return {};
}

}  // namespace

std::string NormalizeCAText(std::string_view text) {
  std::string_view trimmed = text::TrimSpace(text);
  return trimmed.empty() ? std::string() : std::string(trimmed) + "\n";
}

Status ValidateCAText(std::string_view normalized) {
  int keys = 0, number = 0;
  while (!normalized.empty()) {
    size_t end = normalized.find('\n');
    std::string_view line = text::TrimSpace(normalized.substr(0, end));
    normalized.remove_prefix(end == std::string_view::npos ? normalized.size() : end + 1);
    ++number;
    if (line.empty() || line.starts_with('#')) continue;
    if (auto valid = ValidateKeyLine(line); !valid) {
      return Fail(Wrapf(valid.error(), "CA text is not OpenSSH public keys: line {}", number));
    }
    ++keys;
  }
  if (keys == 0) return Failf("CA text is not OpenSSH public keys: no key");
  return {};
}

Status WriteCACertIfNotExists(const std::string& path, std::string_view ca_text, bool force) {
  std::string content = NormalizeCAText(ca_text);
  if (content.empty()) {
    logger::Debug("auth-daemon: empty CA cert, leaving {} as it is", path);
    return {};
  }
  // Comes before the file is looked at, so a bad text is an error even when force is off and the
  // file would stay.
  if (auto valid = ValidateCAText(content); !valid) return valid;
  if (auto existing = fsutil::ReadFile(path)) {
    if (NormalizeCAText(*existing) == content) {
      logger::Debug("auth-daemon: CA cert unchanged at {}, skipping write", path);
      return {};
    }
    if (!force) return {};
  }
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    if (auto made = fsutil::MakeDirs(dir, 0755); !made) return Fail(Wrapf(made.error(), "mkdir {}", dir));
  }
  fsutil::AtomicWriteOptions options;
  options.mode = 0644;
  // Only root can give a file to root; other users keep their own ownership.
  if (::geteuid() == 0) {
    options.owner_uid = 0;
    options.owner_gid = 0;
  }
  if (auto written = fsutil::WriteFileAtomic(path, content, options); !written) {
    return Fail(Wrapf(written.error(), "write {}", path));
  }
  logger::Info("auth-daemon: wrote CA cert to {}", path);
  return {};
}

}  // namespace korvel::cli::authdaemon
