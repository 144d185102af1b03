#include "cli/internal/authdaemon/tls_cert.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace korvel::cli::authdaemon {

namespace {

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using Encoder = std::unique_ptr<OSSL_ENCODER_CTX, Deleter<OSSL_ENCODER_CTX_free>>;

constexpr auto kValidity = std::chrono::hours(24 * 365);

// The reason of the last OpenSSL failure, and the queue cleared.
Error OpenSSLError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return MakeError("unknown OpenSSL error");
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return MakeError(text);
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

// A uniform draw from [0, 2^128) as the certificate's serial number.
Status SetRandomSerial(X509* cert) {
  Bignum limit(BN_new());
  Bignum serial(BN_new());
  if (!limit || !serial || BN_set_bit(limit.get(), 128) != 1 || BN_rand_range(serial.get(), limit.get()) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) == nullptr) {
    return Fail(OpenSSLError());
  }
  return {};
}

Status AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  Extension extension(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!extension || X509_add_ext(cert, extension.get(), -1) != 1) return Fail(OpenSSLError());
  return {};
}

Status BuildCertificate(X509* cert, EVP_PKEY* key, std::chrono::system_clock::time_point now) {
  if (X509_set_version(cert, X509_VERSION_3) != 1) return Fail(OpenSSLError());
  X509_NAME* name = X509_get_subject_name(cert);
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert, name) != 1) {
    return Fail(OpenSSLError());
  }
  time_t not_before = std::chrono::system_clock::to_time_t(now);
  time_t not_after = std::chrono::system_clock::to_time_t(now + kValidity);
  if (ASN1_TIME_set(X509_getm_notBefore(cert), not_before) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert), not_after) == nullptr || X509_set_pubkey(cert, key) != 1) {
    return Fail(OpenSSLError());
  }
  for (auto [nid, value] :
       {std::pair{NID_key_usage, "critical,digitalSignature"}, std::pair{NID_ext_key_usage, "serverAuth"},
        std::pair{NID_basic_constraints, "critical,CA:FALSE"},
        // Both as DNS names, as the daemon's callers expect.
        std::pair{NID_subject_alt_name, "DNS:localhost,DNS:127.0.0.1"}}) {
    if (auto added = AddExtension(cert, nid, value); !added) return added;
  }
  if (X509_sign(cert, key, EVP_sha256()) == 0) return Fail(OpenSSLError());
  return {};
}

Result<std::string> CertificatePem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return Fail(OpenSSLError());
  return BioText(bio.get());
}

// The key in its SEC 1 form under "EC PRIVATE KEY".
Result<std::string> PrivateKeyPem(EVP_PKEY* key) {
  Encoder encoder(OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr));
  Bio bio(BIO_new(BIO_s_mem()));
  if (!encoder || !bio || OSSL_ENCODER_to_bio(encoder.get(), bio.get()) != 1) return Fail(OpenSSLError());
  return BioText(bio.get());
}

Result<std::string> Fingerprint(X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (X509_digest(cert, EVP_sha256(), digest, &size) != 1) return Fail(OpenSSLError());
  std::string text;
  for (unsigned int i = 0; i < size; ++i) text += fmt::format("{}{:02X}", i == 0 ? "" : ":", digest[i]);
  return text;
}

}  // namespace

Result<TlsCertificate> GenerateTLSCert(std::chrono::system_clock::time_point now) {
  Key key(EVP_EC_gen("P-256"));
  if (!key) return Fail(Wrap(OpenSSLError(), "generate key"));
  Cert cert(X509_new());
  if (!cert) return Fail(Wrap(OpenSSLError(), "create certificate"));
  if (auto serial = SetRandomSerial(cert.get()); !serial) return Fail(Wrap(serial.error(), "serial"));
  if (auto built = BuildCertificate(cert.get(), key.get(), now); !built) {
    return Fail(Wrap(built.error(), "create certificate"));
  }
  TlsCertificate result;
  auto cert_pem = CertificatePem(cert.get());
  if (!cert_pem) return Fail(Wrap(cert_pem.error(), "create certificate"));
  auto key_pem = PrivateKeyPem(key.get());
  if (!key_pem) return Fail(Wrap(key_pem.error(), "marshal key"));
  auto fingerprint = Fingerprint(cert.get());
  if (!fingerprint) return Fail(Wrap(fingerprint.error(), "create certificate"));
  result.identity = {std::move(*cert_pem), std::move(*key_pem)};
  result.sha256_fingerprint = std::move(*fingerprint);
  return result;
}

}  // namespace korvel::cli::authdaemon
