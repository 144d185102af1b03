/*
 * Tests the CA file code with real keys that ssh-keygen makes in a temporary folder, and skips
 * where the tool fails to deliver them. The first test covers which texts count as key lists; the
 * others write the file and compare its content, mode and inode number. The inode shows whether a
 * file was left alone or replaced.
 */
#include "cli/internal/authdaemon/ca_cert.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/proc/proc.h"
#include "tests/fixtures/paths/temp_dir.h"

namespace korvel::cli::authdaemon {
namespace {

class CAFile : public ::testing::Test {
 protected:
  // The folders below dir_ do not exist yet, so the first write has to create them.
  void SetUp() override { path_ = dir_ + "/etc/ssh/ca.pem"; }

  // A public key line from ssh-keygen, or "" (the test then skips).
  std::string NewKey(const std::string& type) {
    // One file per type: ask for each type once in a test, because ssh-keygen wants confirmation
    // before it overwrites a key.
    std::string file = dir_ + "/key-" + type;
    auto run = proc::Run(task::Context::Background(),
                         {.program = "ssh-keygen", .args = {"-q", "-t", type, "-N", "", "-C", "ca@test", "-f", file}});
    if (!run.status) return "";
    return Read(file + ".pub");
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // 0 when there is no file. A file renamed over the old one has another inode, as both exist at
  // the same time before the rename.
  ino_t Inode() const {
    struct stat st {};
    return ::stat(path_.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  // Members are initialised in this order, and dir_ reads temp_, so temp_ must stay first.
  test_paths::TempDir temp_{"authd-ca-"};
  std::string dir_ = temp_.path();
  std::string path_;
};

TEST_F(CAFile, AcceptsOnlyOpenSSHPublicKeys) {
  std::string ed25519 = NewKey("ed25519");
  std::string rsa = NewKey("rsa");
  std::string ecdsa = NewKey("ecdsa");
  if (ed25519.empty() || rsa.empty() || ecdsa.empty()) GTEST_SKIP() << "ssh-keygen is not installed";
  // The base64 part between the first and the last blank: with blanks at 11 and 80 it starts at 12
  // and has 80 - 11 - 1 = 68 characters.
  std::string ed25519_data = ed25519.substr(ed25519.find(' ') + 1, ed25519.rfind(' ') - ed25519.find(' ') - 1);

  for (std::string good : {ed25519, rsa + ecdsa, "# the CA\n\n" + ed25519, "ssh-ed25519 " + ed25519_data + "\n"}) {
    EXPECT_TRUE(ValidateCAText(NormalizeCAText(good))) << good;
  }
  struct Case {
    std::string name;
    std::string text;
  };
  // Each row fails at its own point. "cut key" keeps 40 characters, or 30 bytes: the type name is
  // whole, so the type check passes, but just 11 of the 32 key bytes are left and the import must
  // refuse it.
  const Case bad[] = {
      {"only comments", "# nothing\n"},
      {"PEM", "-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE\n-----END PUBLIC KEY-----\n"},
      {"no key data", "ssh-ed25519\n"},
      {"wrong type name", "ssh-rsa " + ed25519_data + "\n"},
      {"unknown type", "ssh-foo " + ed25519_data + "\n"},
      {"broken base64", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5!!!!\n"},
      {"cut key", "ssh-ed25519 " + ed25519_data.substr(0, 40) + "\n"},
      {"a good line and a bad one", ed25519 + "garbage\n"},
      {"options are not allowed", "cert-authority " + ed25519},
  };
  for (const Case& c : bad) EXPECT_FALSE(ValidateCAText(NormalizeCAText(c.text))) << c.name;
}

TEST_F(CAFile, WritesNormalisedAndSkipsTheSameText) {
  std::string key = NewKey("ed25519");
  if (key.empty()) GTEST_SKIP() << "ssh-keygen is not installed";
  // Drops the line feed from ssh-keygen, so the test can add its own white space around the key.
  std::string line = key.substr(0, key.size() - 1);
  ASSERT_TRUE(WriteCACertIfNotExists(path_, "\n  " + line + "\n\n\n", true));
  EXPECT_EQ(Read(path_), line + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat((dir_ + "/etc/ssh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  ino_t first = Inode();
  ASSERT_TRUE(WriteCACertIfNotExists(path_, line + "\r\n", true));
  EXPECT_EQ(Inode(), first) << "the same text was written again";

  std::string other = NewKey("ecdsa");
  ASSERT_TRUE(WriteCACertIfNotExists(path_, other, true));
  EXPECT_EQ(Read(path_), other);
  EXPECT_NE(Inode(), first) << "replaced in place instead of through a rename";

  // Without force an existing file with other content stays.
  ASSERT_TRUE(WriteCACertIfNotExists(path_, key, false));
  EXPECT_EQ(Read(path_), other);
}

TEST_F(CAFile, RefusedOrBlankTextChangesNothing) {
  std::string key = NewKey("ed25519");
  if (key.empty()) GTEST_SKIP() << "ssh-keygen is not installed";
  ASSERT_TRUE(WriteCACertIfNotExists(path_, key, true));
  ino_t first = Inode();
  // The first two texts are blank and count as success without a write; the other two must fail.
  // "AAAA" decodes to three bytes, too few even for the length field.
  for (std::string text : {"", " \n\t\n", "not a key", "ssh-ed25519 AAAA"}) {
    auto written = WriteCACertIfNotExists(path_, text, true);
    EXPECT_EQ(written.has_value(), text.find_first_not_of(" \n\t") == std::string::npos) << text;
    EXPECT_EQ(Read(path_), key);
    EXPECT_EQ(Inode(), first);
  }
  // One entry means that no temporary file was left beside the CA file.
  EXPECT_EQ(
      std::distance(std::filesystem::directory_iterator(dir_ + "/etc/ssh"), std::filesystem::directory_iterator()), 1);

  std::filesystem::remove(path_);
  ASSERT_TRUE(WriteCACertIfNotExists(path_, "  ", true));
  EXPECT_FALSE(std::filesystem::exists(path_)) << "a blank text made an empty CA file";
}

}  // namespace
}  // namespace korvel::cli::authdaemon
