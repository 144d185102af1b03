#include "cli/internal/authdaemon/tls_cert.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace korvel::cli::authdaemon {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::unique_ptr<X509, X509Free> ParseCert(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return std::unique_ptr<X509, X509Free>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

std::vector<std::string> DnsNames(X509* cert) {
  std::vector<std::string> names;
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; sans != nullptr && i < sk_GENERAL_NAME_num(sans); ++i) {
    GENERAL_NAME* name = sk_GENERAL_NAME_value(sans, i);
    EXPECT_EQ(name->type, GEN_DNS) << "only DNS names";
    if (name->type == GEN_DNS) {
      names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                         ASN1_STRING_length(name->d.dNSName));
    }
  }
  GENERAL_NAMES_free(sans);
  return names;
}

TEST(TlsCert, SelfSignedForLocalhost) {
  auto now = std::chrono::system_clock::now();
  auto made = GenerateTLSCert(now);
  ASSERT_TRUE(made) << made.error().What();
  EXPECT_NE(made->identity.private_key_pem.find("-----BEGIN EC PRIVATE KEY-----"), std::string::npos);

  auto cert = ParseCert(made->identity.certificate_pem);
  ASSERT_TRUE(cert);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "localhost");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);
  EXPECT_EQ(DnsNames(cert.get()), (std::vector<std::string>{"localhost", "127.0.0.1"}));

  std::unique_ptr<EVP_PKEY, KeyFree> key(X509_get_pubkey(cert.get()));
  EXPECT_EQ(X509_verify(cert.get(), key.get()), 1) << "not signed by its own key";
  char group[32] = {};
  size_t group_len = 0;
  EVP_PKEY_get_utf8_string_param(key.get(), "group", group, sizeof group, &group_len);
  EXPECT_STREQ(group, "prime256v1");

  EXPECT_EQ(X509_get_key_usage(cert.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_check_ca(cert.get()), 0);
  EXPECT_NE(X509_get_extension_flags(cert.get()) & EXFLAG_BCONS, 0u) << "basic constraints missing";

  int days = 0, seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())), 1);
  EXPECT_EQ(days, 365);
  time_t start = std::chrono::system_clock::to_time_t(now);
  ASN1_TIME* expected_start = ASN1_TIME_set(nullptr, start);
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, expected_start, X509_get0_notBefore(cert.get())), 1);
  EXPECT_EQ(days * 86400 + seconds, 0) << "not valid from now";
  ASN1_TIME_free(expected_start);

  // The fingerprint is the SHA-256 of the certificate as `openssl x509 -fingerprint -sha256` prints it.
  unsigned char digest[32];
  unsigned int size = 0;
  ASSERT_EQ(X509_digest(cert.get(), EVP_sha256(), digest, &size), 1);
  std::string want;
  for (unsigned i = 0; i < size; ++i) want += fmt::format("{}{:02X}", i ? ":" : "", digest[i]);
  EXPECT_EQ(made->sha256_fingerprint, want);
}

TEST(TlsCert, FreshAtEveryCall) {
  auto first = GenerateTLSCert();
  auto second = GenerateTLSCert();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->sha256_fingerprint, second->sha256_fingerprint);
  EXPECT_NE(first->identity.private_key_pem, second->identity.private_key_pem);
  auto a = ParseCert(first->identity.certificate_pem);
  auto b = ParseCert(second->identity.certificate_pem);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(a.get()), X509_get0_serialNumber(b.get())), 0);
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(a.get()), nullptr);
  EXPECT_LE(BN_num_bits(serial), 128);
  BN_free(serial);
}

}  // namespace
}  // namespace korvel::cli::authdaemon
