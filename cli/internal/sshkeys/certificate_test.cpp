// The certificate check against what OpenSSH's ssh-keygen signs, and against
// the ways a portal's answer can fall short of it.
#include "cli/internal/sshkeys/certificate.h"

#include <gtest/gtest.h>

#include "cli/internal/sshkeys/sshkeys.h"
#include "lib/fsutil/atomic_file.h"
#include "lib/proc/proc.h"
#include "lib/text/base64.h"
#include "tests/fixtures/paths/temp_dir.h"

namespace korvel::cli::sshkeys {
namespace {

class CertificateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = GenerateKeyPair();
    ASSERT_TRUE(pair);
    public_key_ = pair->public_key;
    ASSERT_TRUE(Keygen({"-q", "-t", "ed25519", "-N", "", "-f", dir_.Path("ca")}));
  }

  Status Keygen(std::vector<std::string> args) {
    auto run = proc::Run(task::Context::Background(), proc::Command{.program = "ssh-keygen", .args = std::move(args)});
    if (!run.status) return Fail(Wrap(run.status.error(), run.err));
    return {};
  }
  // The certificate line ssh-keygen makes for public_key ("-h" for a host one).
  std::string Sign(const std::string& name, const std::string& public_key, const std::string& kind = "") {
    dir_.Write(name + ".pub", public_key + "\n");
    std::vector<std::string> args = {"-q", "-s", dir_.Path("ca"), "-I", "id", "-n", "root", "-V", "+5m"};
    if (!kind.empty()) args.push_back(kind);
    args.push_back(dir_.Path(name + ".pub"));
    EXPECT_TRUE(Keygen(args));
    return fsutil::ReadFile(dir_.Path(name + "-cert.pub")).value_or("");
  }
  std::string OtherKey(const std::string& type) {
    EXPECT_TRUE(Keygen({"-q", "-t", type, "-N", "", "-f", dir_.Path(type)}));
    std::string line = fsutil::ReadFile(dir_.Path(type + ".pub")).value_or("");
    return line.substr(0, line.rfind(' '));  // without the comment
  }

  test_paths::TempDir dir_{"korvel-cert-"};
  std::string public_key_;
};

std::string Blob(const std::string& line) {
  const size_t blank = line.find(' ');
  return text::Base64Decode(line.substr(blank + 1, line.find(' ', blank + 1) - blank - 1)).value_or("");
}
std::string Line(const std::string& type, const std::string& blob) { return type + " " + text::Base64Encode(blob); }

TEST_F(CertificateTest, TheLineOfAUserCertificateForTheKeySent) {
  const std::string cert = Sign("mine", public_key_);
  ASSERT_TRUE(cert.starts_with(std::string(kEd25519CertType) + " ")) << cert;
  EXPECT_TRUE(CheckCertificate(cert, public_key_)) << "as ssh-keygen wrote it, comment and line feed included";
  const std::string bare = Line(std::string(kEd25519CertType), Blob(cert));
  EXPECT_TRUE(CheckCertificate(bare, public_key_));
  EXPECT_TRUE(CheckCertificate("  " + bare + "\r\n", public_key_));
}

TEST_F(CertificateTest, WhatIsNoCertificateForThisKey) {
  const std::string type(kEd25519CertType);
  const std::string cert = Sign("mine", public_key_);
  const std::string blob = Blob(cert);
  const std::string ecdsa_cert = Sign("ecdsa", OtherKey("ecdsa"));
  struct Case {
    std::string name;
    std::string certificate;
    std::string error;
  } cases[] = {
      {"nothing", "", "the reply holds no certificate"},
      {"blanks", " \n", "the reply holds no certificate"},
      {"one word", "cert", "the certificate is not \"<type> <Base64>\""},
      {"the key sent itself", public_key_, "the certificate's type is \"ssh-ed25519\", not " + type},
      {"two lines", Line(type, blob) + "\n" + Line(type, blob), "the certificate is more than one line"},
      {"not Base64", type + " AAAA*", "the certificate's Base64: illegal base64 data at input byte 4"},
      {"cut short", Line(type, blob.substr(0, blob.size() - 1)), "the certificate is cut short"},
      {"only the type", Line(type, blob.substr(0, 4 + type.size())), "the certificate is cut short"},
      {"bytes after the signature", Line(type, blob + "x"), "the certificate has bytes after its signature"},
      {"another kind of key inside", Line(type, Blob(ecdsa_cert)),
       "the certificate's blob is of type \"ecdsa-sha2-nistp256-cert-v01@openssh.com\", its line of " + type},
      {"a host certificate", Sign("host", public_key_, "-h"), "the certificate is not a user certificate (its type is 2)"},
      {"for another key", Sign("other", OtherKey("ed25519")), "the certificate is for another key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = CheckCertificate(c.certificate, public_key_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), c.error);
  }
}

}  // namespace
}  // namespace korvel::cli::sshkeys
