#include "engine/internal/obfs/key.h"

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "engine/internal/logger/logger.h"
#include "lib/fsutil/regular_file.h"

namespace korvel::engine::internal::obfs {
namespace {

constexpr size_t kMaxKeyFileSize = 4096;

// Holds key text or bytes and wipes them when it goes out of scope.
template <class Buffer>
struct Wiped {
  Buffer value{};
  ~Wiped() { OPENSSL_cleanse(value.data(), value.size()); }
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Parses 32 hexadecimal digits with optional surrounding white space.
bool ParseKey(std::string_view text, std::array<uint8_t, SM4Cipher::kKeySize>& key) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  if (text.size() != 2 * SM4Cipher::kKeySize) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    int high = HexDigit(text[2 * i]);
    int low = HexDigit(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    key[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

Result<SM4Cipher> CipherFromText(std::string_view text, std::string_view origin) {
  Wiped<std::array<uint8_t, SM4Cipher::kKeySize>> key;
  if (!ParseKey(text, key.value)) {
    return Failf("obfuscation key in {} is not 32 hexadecimal digits", origin);
  }
  return NewSM4Cipher(key.value);
}

Result<SM4Cipher> CipherFromFile(const KeySource& source) {
  // As configuration files are read: a regular file only, opened without
  // waiting, so a FIFO or a device planted at the path cannot hold the start.
  const fsutil::FileIdentity own{.uid = ::geteuid(), .gid = ::getegid(), .groups = {}};
  auto file = fsutil::OpenToRead(source.file, own);
  if (!file && file.error().Is(ErrorCode::kNotFound)) {
    // The variable must be in the engine's own environment: `VAR=... sudo
    // korvel up` hands it to sudo, which drops it.
    return Fail(Wrapf(ErrnoError(ENOENT),
                      "no obfuscation key: {0} must reach the engine (sudo drops it when given before sudo: use "
                      "sudo {0}=... korvel up, or korvel up without sudo) or create {1}",
                      source.environment_variable, source.file));
  }
  if (!file) return Fail(file.error());
  // The checks look at the opened file itself, so a swap after them changes nothing.
  const struct stat& st = file->info;
  if (!S_ISREG(st.st_mode)) return Failf("read {}: not a regular file", source.file);
  if (st.st_uid != source.file_owner) {
    return Failf("obfuscation key file {} must be owned by {}", source.file,
                 source.file_owner == 0 ? std::string("root") : std::to_string(source.file_owner));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Failf("obfuscation key file {} must not be writable by group or others", source.file);
  }
  // Readable by others the key is no secret of the host's any more, but the
  // tunnel still works: say so, once, as the process reads it only once.
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    const std::string warning = fmt::format(
        "Obfuscation key file {0} can be read by group or others; make it root's alone: chmod 600 {0}", source.file);
    if (source.warn) {
      source.warn(warning);
    } else {
      logger::Warn("{}", warning);
    }
  }
  Wiped<std::array<char, kMaxKeyFileSize>> text;
  size_t used = 0;
  while (used < text.value.size()) {
    ssize_t n = ::read(file->fd.get(), text.value.data() + used, text.value.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return Fail(Wrapf(ErrnoError(errno), "failed to read obfuscation key file {}", source.file));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  return CipherFromText(std::string_view(text.value.data(), used), fmt::format("file {}", source.file));
}

struct ProcessCipherState {
  std::once_flag once;
  std::optional<Result<std::shared_ptr<const SM4Cipher>>> cipher;
};

ProcessCipherState& State() {
  static ProcessCipherState state;
  return state;
}

void LoadOnce(const KeySource& source) {
  ProcessCipherState& state = State();
  std::call_once(state.once, [&] {
    Result<SM4Cipher> cipher = LoadCipher(source);
    if (cipher) {
      state.cipher = std::make_shared<const SM4Cipher>(std::move(*cipher));
    } else {
      state.cipher = std::unexpected(std::move(cipher.error()));
    }
  });
}

}  // namespace

Result<SM4Cipher> LoadCipher(const KeySource& source) {
  if (!source.key.empty()) {
    return CipherFromText(source.key, source.key_origin.empty() ? std::string_view("the engine settings")
                                                                : std::string_view(source.key_origin));
  }
  const char* value = std::getenv(source.environment_variable.c_str());
  if (value != nullptr && *value != '\0') {
    return CipherFromText(value, source.environment_variable);
  }
  return CipherFromFile(source);
}

Status InitProcessCipher(const KeySource& source) {
  LoadOnce(source);
  if (!*State().cipher) return Fail(State().cipher->error());
  return {};
}

Result<std::shared_ptr<const SM4Cipher>> ProcessCipher() {
  LoadOnce(KeySource{});
  return *State().cipher;
}

}  // namespace korvel::engine::internal::obfs
