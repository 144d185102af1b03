// The key file format, read back by our own decoder of the record and by
// OpenSSH's ssh-keygen.
#include "cli/internal/sshkeys/sshkeys.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "lib/proc/proc.h"
#include "lib/text/base64.h"
#include "tests/fixtures/paths/temp_dir.h"

namespace korvel::cli::sshkeys {
namespace {

std::string DecodeBase64(const std::string& encoded) { return text::Base64Decode(encoded).value_or(""); }

class WireReader {
 public:
  explicit WireReader(std::string data) : data_(std::move(data)) {}
  uint32_t Uint32() {
    if (pos_ + 4 > data_.size()) throw std::runtime_error("short uint32");
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(data_[pos_ + i]);
    pos_ += 4;
    return v;
  }
  std::string String() {
    uint32_t n = Uint32();
    if (pos_ + n > data_.size()) throw std::runtime_error("short string");
    std::string s = data_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  std::string Raw(size_t n) {
    std::string s = data_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  std::string Rest() { return Raw(data_.size() - pos_); }

 private:
  std::string data_;
  size_t pos_ = 0;
};

struct PemBlock {
  std::string label;
  std::vector<std::string> lines;
};

PemBlock ParsePem(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  PemBlock block;
  std::getline(in, line);
  const std::string begin = "-----BEGIN ", dashes = "-----";
  if (!line.starts_with(begin) || !line.ends_with(dashes)) return block;
  block.label = line.substr(begin.size(), line.size() - begin.size() - dashes.size());
  while (std::getline(in, line) && !line.starts_with("-----END ")) block.lines.push_back(line);
  EXPECT_EQ(line, "-----END " + block.label + "-----");
  return block;
}

TEST(GenerateKeyPair, PrivateKeyIsAnUnencryptedOpenSSHRecord) {
  auto pair = GenerateKeyPair();
  ASSERT_TRUE(pair) << pair.error().What();

  PemBlock pem = ParsePem(pair->private_key);
  EXPECT_EQ(pem.label, "OPENSSH PRIVATE KEY");
  ASSERT_FALSE(pem.lines.empty());
  for (size_t i = 0; i + 1 < pem.lines.size(); ++i) EXPECT_EQ(pem.lines[i].size(), 64u);
  std::string joined;
  for (const auto& l : pem.lines) joined += l;

  WireReader record(DecodeBase64(joined));
  EXPECT_EQ(record.Raw(15), std::string("openssh-key-v1\0", 15));
  EXPECT_EQ(record.String(), "none");
  EXPECT_EQ(record.String(), "none");
  EXPECT_EQ(record.String(), "");
  EXPECT_EQ(record.Uint32(), 1u);
  std::string blob = record.String();
  EXPECT_EQ(blob.size(), 51u);
  std::string section = record.String();
  EXPECT_EQ(record.Rest(), "");

  EXPECT_EQ(section.size() % 8, 0u);
  WireReader priv(section);
  EXPECT_EQ(priv.Uint32(), priv.Uint32());
  EXPECT_EQ(priv.String(), "ssh-ed25519");
  std::string pub = priv.String();
  std::string key = priv.String();
  ASSERT_EQ(pub.size(), 32u);
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(key.substr(32), pub);
  EXPECT_EQ(priv.String(), "");
  std::string pad = priv.Rest();
  EXPECT_LT(pad.size(), 8u);
  for (size_t i = 0; i < pad.size(); ++i) EXPECT_EQ(static_cast<uint8_t>(pad[i]), i + 1);

  WireReader blob_reader(blob);
  EXPECT_EQ(blob_reader.String(), "ssh-ed25519");
  EXPECT_EQ(blob_reader.String(), pub);

  // The public key text carries the same blob.
  EXPECT_EQ(pair->public_key.find('\n'), std::string::npos);
  std::istringstream words(pair->public_key);
  std::string type, b64, extra;
  words >> type >> b64;
  EXPECT_FALSE(words >> extra);
  EXPECT_EQ(type, "ssh-ed25519");
  EXPECT_EQ(DecodeBase64(b64), blob);
}

TEST(GenerateKeyPair, EveryCallMakesANewKey) {
  auto a = GenerateKeyPair();
  auto b = GenerateKeyPair();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->public_key, b->public_key);
  EXPECT_NE(a->private_key, b->private_key);
}

TEST(GenerateKeyPair, SshKeygenReadsTheKeyAndDerivesTheSamePublicKey) {
  auto pair = GenerateKeyPair();
  ASSERT_TRUE(pair);
  const test_paths::TempDir dir("korvel-sshkeys-");
  const std::string path = dir.Write("id", pair->private_key, test_paths::kOwnerOnly);
  auto run = proc::Run(task::Context::Background(), proc::Command{.program = "ssh-keygen", .args = {"-y", "-f", path}});
  ASSERT_TRUE(run.status) << run.status.error().What() << run.err;
  EXPECT_EQ(run.out, pair->public_key + "\n");
}

}  // namespace
}  // namespace korvel::cli::sshkeys
