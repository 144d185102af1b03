#include "cli/internal/sshkeys/certificate.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "cli/internal/sshkeys/sshkeys.h"
#include "lib/text/base64.h"
#include "lib/text/quote.h"
#include "lib/text/strings.h"

namespace korvel::cli::sshkeys {
namespace {

constexpr uint32_t kUserCert = 1;  // SSH2_CERT_TYPE_USER

// Reads the SSH wire encoding (RFC 4251); every read fails past the end.
class WireReader {
 public:
  explicit WireReader(std::string_view data) : data_(data) {}

  std::optional<uint64_t> Uint(size_t bytes) {
    if (data_.size() < bytes) return std::nullopt;
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(data_[i]);
    data_.remove_prefix(bytes);
    return v;
  }
  std::optional<std::string_view> String() {
    auto size = Uint(4);
    if (!size || data_.size() < *size) return std::nullopt;
    std::string_view s = data_.substr(0, *size);
    data_.remove_prefix(*size);
    return s;
  }
  bool AtEnd() const { return data_.empty(); }

 private:
  std::string_view data_;
};

// The 32 key bytes of an "ssh-ed25519 <Base64>" line.
Result<std::string> Ed25519KeyBytes(std::string_view public_key) {
  const size_t blank = public_key.find(' ');
  if (public_key.substr(0, blank) != kEd25519KeyType || blank == std::string_view::npos) {
    return Failf("the key sent is not an ssh-ed25519 key");
  }
  auto blob = text::Base64Decode(public_key.substr(blank + 1));
  if (!blob) return Fail(Wrap(blob.error(), "the key sent"));
  WireReader reader(*blob);
  auto type = reader.String();
  auto key = reader.String();
  if (!type || *type != kEd25519KeyType || !key || key->size() != 32 || !reader.AtEnd()) {
    return Failf("the key sent is not an ssh-ed25519 key");
  }
  return std::string(*key);
}

}  // namespace

Status CheckCertificate(std::string_view certificate, std::string_view public_key) {
  const std::string_view line = text::TrimSpace(certificate);
  if (line.empty()) return Failf("the reply holds no certificate");
  if (line.find_first_of("\r\n") != std::string_view::npos) return Failf("the certificate is more than one line");
  const size_t blank = line.find_first_of(" \t");
  if (blank == std::string_view::npos) return Failf("the certificate is not \"<type> <Base64>\"");
  const std::string_view type = line.substr(0, blank);
  if (type != kEd25519CertType) {
    return Failf("the certificate's type is {}, not {}", text::Quote(type), kEd25519CertType);
  }
  std::string_view rest = line.substr(blank);
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
  auto blob = text::Base64Decode(rest.substr(0, rest.find_first_of(" \t")));
  if (!blob) return Fail(Wrap(blob.error(), "the certificate's Base64"));
  auto key = Ed25519KeyBytes(public_key);
  if (!key) return Fail(key.error());

  // PROTOCOL.certkeys: type, nonce, key, serial, cert type, key id,
  // principals, valid after, valid before, critical options, extensions,
  // reserved, signature key, signature.
  WireReader reader(*blob);
  auto inner_type = reader.String();
  if (!inner_type) return Failf("the certificate is cut short");
  // Another type lays its key out otherwise: the rest would not read.
  if (*inner_type != type) {
    return Failf("the certificate's blob is of type {}, its line of {}", text::Quote(*inner_type), type);
  }
  auto nonce = reader.String();
  auto certified_key = reader.String();
  auto serial = reader.Uint(8);
  auto cert_type = reader.Uint(4);
  auto key_id = reader.String();
  auto principals = reader.String();
  auto valid_after = reader.Uint(8);
  auto valid_before = reader.Uint(8);
  auto critical_options = reader.String();
  auto extensions = reader.String();
  auto reserved = reader.String();
  auto signature_key = reader.String();
  auto signature = reader.String();
  if (!nonce || !certified_key || !serial || !cert_type || !key_id || !principals || !valid_after ||
      !valid_before || !critical_options || !extensions || !reserved || !signature_key || !signature) {
    return Failf("the certificate is cut short");
  }
  if (signature_key->empty() || signature->empty()) return Failf("the certificate is not signed");
  if (!reader.AtEnd()) return Failf("the certificate has bytes after its signature");
  if (*cert_type != kUserCert) return Failf("the certificate is not a user certificate (its type is {})", *cert_type);
  if (*certified_key != *key) return Failf("the certificate is for another key");
  return {};
}

}  // namespace korvel::cli::sshkeys
