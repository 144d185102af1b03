// The obfuscation key: where it comes from and the one process-wide cipher.
//
// No key is built in. It is read once per process from the key the embedding
// program hands over, else the environment variable KORVEL_OBFUSCATION_KEY,
// else the file /etc/korvel/obfuscation.key (owned by root, not writable by
// group or others), as 32 hexadecimal digits, and must equal the key of every
// peer. Error texts never hold key material.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/internal/obfs/sm4.h"
#include "lib/errors/errors.h"

namespace korvel::engine::internal::obfs {

inline constexpr std::string_view kKeyEnvironmentVariable = "KORVEL_OBFUSCATION_KEY";
inline constexpr std::string_view kKeyFile = "/etc/korvel/obfuscation.key";

// Where the key is looked for; the defaults are the product's. Tests point the
// file elsewhere and may accept their own user as the file's owner.
struct KeySource {
  // Given by the embedding program (sudo drops the variable); wins when set.
  std::string key;
  // Where the embedding program took the given key from, as its messages
  // name it (the variable it read it from); empty: "the engine settings".
  std::string key_origin;
  std::string environment_variable{kKeyEnvironmentVariable};
  std::string file{kKeyFile};
  uid_t file_owner = 0;
  // Where a warning about the file goes (one per read), for the embedding
  // program to tell its user; unset: the engine logger.
  std::function<void(const std::string& message)> warn;
};

// Reads the key from the source (an empty key or variable counts as unset) and
// expands it. Fails when neither holds a valid key, when the variable or the
// file does not hold exactly 32 hexadecimal digits (surrounding white space
// allowed), or when the file is not a regular file owned by file_owner that
// neither group nor others may write. The file is read as configuration
// files are: anything else at the path (a FIFO, a device) is refused
// unopened, so the read never waits.
Result<SM4Cipher> LoadCipher(const KeySource& source = {});

// Loads the process-wide cipher from the source. Only the first call (or the
// first ProcessCipher) reads the key; every later call returns that outcome,
// whatever source it names, so the key cannot change in a running process.
Status InitProcessCipher(const KeySource& source = {});

// The process-wide cipher, loaded from the default source on first use when
// InitProcessCipher was not called; the load's error when there is no valid
// key, in which case no tunnel may start.
Result<std::shared_ptr<const SM4Cipher>> ProcessCipher();

}  // namespace korvel::engine::internal::obfs
