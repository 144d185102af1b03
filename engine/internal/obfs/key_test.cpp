#include "engine/internal/obfs/key.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/internal/logger/log_capture_test_support.h"
#include "engine/internal/logger/logger.h"

#include "tests/fixtures/paths/temp_dir.h"

namespace korvel::engine::internal::obfs {
namespace {

// Not the default name, so a key set for a real engine in the surrounding environment neither
// decides these tests nor is unset by them.
constexpr char kVariable[] = "KORVEL_TEST_OBFUSCATION_KEY";
// The tests search messages and logs for its first eight digits, 00112233, to show that no key
// text got out. A new value here needs the same change there.
constexpr char kKeyHex[] = "00112233445566778899aabbccddeeff";
constexpr char kOtherKeyHex[] = "ffeeddccbbaa99887766554433221100";

// Stands in for comparing keys: a zero block, encrypted in place, gives the same 16 bytes whenever
// two ciphers were made from the same key.
std::array<uint8_t, 16> Encrypted(const SM4Cipher& cipher) {
  std::array<uint8_t, 16> block{};
  cipher.Encrypt(block, block);
  return block;
}

// Parses the digits with std::stoi, apart from the loader's own parser, so a mistake there cannot
// hide on both sides of a comparison. With kOtherKeyHex, i = 1 reads "ee" and stores 238. The text
// must have at least 32 digits, as its length is not checked.
std::array<uint8_t, 16> EncryptedUnder(const char* hex) {
  std::array<uint8_t, 16> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
  return Encrypted(NewSM4Cipher(key).value());
}

class KeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The files are created by the user running the tests, so that user must be the accepted
    // owner; the default of 0 would refuse them unless the tests ran as root. The key stays empty,
    // which lets LoadCipher go on to the variable and the file.
    source_ = {.environment_variable = kVariable, .file = dir_.Path("obfuscation.key"), .file_owner = getuid()};
    unsetenv(kVariable);
  }
  void TearDown() override { unsetenv(kVariable); }
  void WriteKeyFile(const std::string& text, mode_t mode = 0600) {
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // mode changes. The mode is set by chmod because the umask would take bits such as group write
    // away at creation.
    std::ofstream(source_.file) << text;
    ASSERT_EQ(chmod(source_.file.c_str(), mode), 0);
  }

  test_paths::TempDir dir_{"korvel-obfs-key-"};
  KeySource source_;
};

// The expected values are spelled out instead of using the header's constants, so that changing a
// constant by accident fails here.
TEST_F(KeyTest, DefaultsAreTheProductPaths) {
  KeySource defaults;
  EXPECT_EQ(defaults.environment_variable, "KORVEL_OBFUSCATION_KEY");
  EXPECT_EQ(defaults.file, "/etc/korvel/obfuscation.key");
  EXPECT_EQ(defaults.file_owner, 0u);
}

TEST_F(KeyTest, ValidKeysLoad) {
  struct Case {
    const char* name;
    const char* variable;  // nullptr: unset
    const char* file;      // nullptr: no file
    const char* expected;
  } cases[] = {
      {"variable", kKeyHex, nullptr, kKeyHex},
      {"variable wins over file", kKeyHex, kOtherKeyHex, kKeyHex},
      {"empty variable counts as unset", "", kOtherKeyHex, kOtherKeyHex},
      {"file with newline", nullptr, "00112233445566778899aabbccddeeff\n", kKeyHex},
      {"upper case", nullptr, "  00112233445566778899AABBCCDDEEFF  \r\n", kKeyHex},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sources are cleared before each row. The file has to be removed, not just overwritten,
    // because an earlier row leaves it at 0400 and an ordinary user cannot open that for writing.
    unsetenv(kVariable);
    std::filesystem::remove(source_.file);
    if (c.variable != nullptr) setenv(kVariable, c.variable, 1);
    if (c.file != nullptr) WriteKeyFile(c.file, 0400);
    auto cipher = LoadCipher(source_);
    ASSERT_TRUE(cipher) << cipher.error().What();
    EXPECT_EQ(Encrypted(*cipher), EncryptedUnder(c.expected));
  }
}

// The variable and the file both hold the other key, so a match with kKeyHex can come only from
// the given one.
TEST_F(KeyTest, GivenKeyWinsOverVariableAndFile) {
  setenv(kVariable, kOtherKeyHex, 1);
  WriteKeyFile(kOtherKeyHex, 0400);
  KeySource given = source_;
  given.key = kKeyHex;
  auto cipher = LoadCipher(given);
  ASSERT_TRUE(cipher) << cipher.error().What();
  EXPECT_EQ(Encrypted(*cipher), EncryptedUnder(kKeyHex));

  given.key = "0011";  // a bad given key does not fall back either
  auto refused = LoadCipher(given);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(), "obfuscation key in the engine settings is not 32 hexadecimal digits");
  // The embedding program names where it took the key from.
  given.key_origin = "KORVEL_OBFUSCATION_KEY";
  refused = LoadCipher(given);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(), "obfuscation key in KORVEL_OBFUSCATION_KEY is not 32 hexadecimal digits");
}

// The rows reach different checks. The short variable has 31 digits and fails on its length; the
// one with a dash has 32 characters and fails only when the dash is looked up as a digit. Two keys
// in a file make 65 characters, since white space is trimmed at the ends but not in the middle.
TEST_F(KeyTest, BadKeysAreRefusedWithoutShowingThem) {
  const std::string file = source_.file;
  struct Case {
    const char* name;
    const char* variable;
    const char* fileText;
    mode_t mode;
    std::string error;
  } cases[] = {
      {"short variable", "00112233445566778899aabbccddeef", nullptr, 0,
       "obfuscation key in KORVEL_TEST_OBFUSCATION_KEY is not 32 hexadecimal digits"},
      {"variable does not fall back to the file", "0011223344556677-899aabbccddeeff", kKeyHex, 0600,
       "obfuscation key in KORVEL_TEST_OBFUSCATION_KEY is not 32 hexadecimal digits"},
      {"long file", nullptr, "00112233445566778899aabbccddeeff00", 0600,
       "obfuscation key in file " + file + " is not 32 hexadecimal digits"},
      {"two keys in the file", nullptr, "00112233445566778899aabbccddeeff\n00112233445566778899aabbccddeeff", 0600,
       "obfuscation key in file " + file + " is not 32 hexadecimal digits"},
      {"no key anywhere", nullptr, nullptr, 0,
       "no obfuscation key: KORVEL_TEST_OBFUSCATION_KEY must reach the engine (sudo drops it when given before "
       "sudo: use sudo KORVEL_TEST_OBFUSCATION_KEY=... korvel up, or korvel up without sudo) or create " +
           file + ": no such file or directory"},
      {"group writable", nullptr, kKeyHex, 0620,
       "obfuscation key file " + file + " must not be writable by group or others"},
      {"world writable", nullptr, kKeyHex, 0602,
       "obfuscation key file " + file + " must not be writable by group or others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unsetenv(kVariable);
    std::filesystem::remove(source_.file);
    if (c.variable != nullptr) setenv(kVariable, c.variable, 1);
    if (c.fileText != nullptr) WriteKeyFile(c.fileText, c.mode);
    auto cipher = LoadCipher(source_);
    ASSERT_FALSE(cipher);
    EXPECT_EQ(cipher.error().What(), c.error);
    // Every key text in the table begins with these digits, so a message that quoted its input
    // would be caught.
    EXPECT_EQ(cipher.error().What().find("00112233"), std::string::npos);
  }
}

TEST_F(KeyTest, FileMustBelongToTheOwner) {
  WriteKeyFile(kKeyHex);
  KeySource root = source_;
  root.file_owner = getuid() + 1;  // anyone but the file's owner
  auto cipher = LoadCipher(root);
  ASSERT_FALSE(cipher);
  EXPECT_EQ(cipher.error().What(),
            fmt::format("obfuscation key file {} must be owned by {}", source_.file, getuid() + 1));

  root.file_owner = 0;
  // Run as root, the file would belong to user 0 and load, leaving no error to compare.
  if (getuid() != 0) {
    EXPECT_EQ(LoadCipher(root).error().What(),
              fmt::format("obfuscation key file {} must be owned by root", source_.file));
  }

}

using logger::testing::LogCapture;

// Moves on by one character after each match, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A key others may read still works, with one warning that says how to
// make it private; a private one says nothing.
TEST_F(KeyTest, AKeyFileOthersMayReadIsUsedWithAWarning) {
  const std::string advice = "chmod 600 " + source_.file;
  // The read bits for group and others are tried together (0644) and one at a time (0640, 0604);
  // the last two modes have neither.
  for (const mode_t mode : {0644, 0640, 0604, 0600, 0400}) {
    SCOPED_TRACE(mode);
    WriteKeyFile(kKeyHex, mode);
    LogCapture log;
    auto cipher = LoadCipher(source_);
    ASSERT_TRUE(cipher) << cipher.error().What();
    EXPECT_EQ(Encrypted(*cipher), EncryptedUnder(kKeyHex));
    // The mask holds the same two bits the loader tests: 0640 & 044 is 040 and warns, 0600 & 044
    // is 0 and stays silent.
    const bool shared = (mode & 044) != 0;
    EXPECT_EQ(Count(log.Text(), advice), shared ? 1u : 0u) << log.Text();
    if (shared) {
      EXPECT_THAT(log.Text(), ::testing::StartsWith("WARN"));
      EXPECT_THAT(log.Text(), ::testing::HasSubstr("Obfuscation key file " + source_.file +
                                                   " can be read by group or others; make it root's alone: " +
                                                   advice));
    }
    EXPECT_EQ(log.Text().find("00112233"), std::string::npos) << "never the key";
  }

  // The embedding program may take the warning for its own user instead.
  WriteKeyFile(kKeyHex, 0644);
  LogCapture log;
  std::vector<std::string> told;
  KeySource own = source_;
  own.warn = [&](const std::string& message) { told.push_back(message); };
  ASSERT_TRUE(LoadCipher(own));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(Count(told[0], advice), 1u) << told[0];
  // The message goes to the callback or to the logger, not to both.
  EXPECT_EQ(log.Text(), "");
}

// Read as configuration files are: anything but a regular file is refused
// unopened, so a FIFO without a writer cannot hold the engine's start.
TEST_F(KeyTest, OnlyARegularFileIsRead) {
  const std::string fifo = dir_.Path("fifo.key");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Links are followed and the target is judged: this one leads to a device and is refused, while
  // the link to the regular key file further down loads.
  const std::string null_link = dir_.Path("null.key");
  std::filesystem::create_symlink("/dev/null", null_link);
  WriteKeyFile(kKeyHex);
  const std::string good_link = dir_.Path("link.key");
  std::filesystem::create_symlink(source_.file, good_link);
  const std::pair<std::string, std::string> refused[] = {
      {dir_.path(), "read " + dir_.path() + ": is a directory"},
      {fifo, "read " + fifo + ": not a regular file"},
      {null_link, "read " + null_link + ": not a regular file"},
  };
  for (const auto& [path, error] : refused) {
    SCOPED_TRACE(path);
    KeySource at = source_;
    at.file = path;
    // A blocking open of the FIFO would hang here instead of failing, as nothing ever opens it for
    // writing.
    auto cipher = LoadCipher(at);
    ASSERT_FALSE(cipher);
    EXPECT_EQ(cipher.error().What(), error);
  }
  KeySource linked = source_;
  linked.file = good_link;
  auto cipher = LoadCipher(linked);
  ASSERT_TRUE(cipher) << cipher.error().What();
  EXPECT_EQ(Encrypted(*cipher), EncryptedUnder(kKeyHex));
}

TEST_F(KeyTest, ProcessCipherIsLoadedOnce) {
  setenv(kVariable, kKeyHex, 1);
  // Fixes the outcome for the rest of this process; a later test in the same process would get
  // this key as well.
  ASSERT_TRUE(InitProcessCipher(source_));
  setenv(kVariable, kOtherKeyHex, 1);
  ASSERT_TRUE(InitProcessCipher(source_));
  auto cipher = ProcessCipher();
  ASSERT_TRUE(cipher);
  EXPECT_EQ(Encrypted(**cipher), EncryptedUnder(kKeyHex)) << "a changed key needs a new process";
}

// Exits 0 when a process without any key gets the error from both calls.
[[noreturn]] void LoadWithoutKey() {
  KeySource nowhere{.environment_variable = kVariable, .file = "/nonexistent/obfuscation.key"};
  unsetenv(kVariable);
  // The order matters. InitProcessCipher stores the failure first, so ProcessCipher, which names
  // the default source, returns that error instead of looking at the default variable and file.
  bool failed = !InitProcessCipher(nowhere) && !ProcessCipher();
  std::exit(failed ? 0 : 1);
}

// Exits 0 when a process whose key file others may read warns once,
// however often it asks for the cipher.
[[noreturn]] void WarnOnceForAKeyOthersMayRead(const std::string& file) {
  unsetenv(kVariable);
  std::string text;
  logger::SetOutput([&](std::string_view line) -> Status {
    text += line;
    return {};
  });
  // No warn callback is set, so the warning takes the path through the logger to the output
  // captured above.
  const KeySource source{.environment_variable = kVariable, .file = file, .file_owner = getuid()};
  bool loaded = InitProcessCipher(source) && InitProcessCipher(source) && ProcessCipher();
  // A count of 0 would mean the warning was lost, 2 or more that the file was read again.
  std::exit(loaded && Count(text, "chmod 600 " + file) == 1 ? 0 : 1);
}

TEST_F(KeyTest, TheWarningIsSaidOncePerProcess) {
  WriteKeyFile(kKeyHex, 0644);
  EXPECT_EXIT(WarnOnceForAKeyOthersMayRead(source_.file), ::testing::ExitedWithCode(0), "");
}

// GoogleTest runs suites whose names end in DeathTest first, so the child starts before the
// fixture tests above have loaded a cipher.
TEST(KeyDeathTest, MissingKeyStaysAnError) {
  // In a child process, so this binary's process-wide cipher is untouched.
  EXPECT_EXIT(LoadWithoutKey(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvel::engine::internal::obfs
