// How the device secret of explicit mode reaches the background child: never
// on a command line (visible to every local user in ps), but in a file that
// only its owner can read, in a fresh private folder, named by an
// environment variable of the child. The child takes the secret and removes
// the file before anything else.
#pragma once

#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace korvel::cli::cmd::up::client {

inline constexpr char kSecretFileEnv[] = "KORVEL_DEVICE_SECRET_FILE";
// The obfuscation key travels the same way: sudo drops KORVEL_OBFUSCATION_KEY.
inline constexpr char kObfuscationKeyFileEnv[] = "KORVEL_OBFUSCATION_KEY_FILE";

// Writes secret to <TMPDIR or /tmp>/korvel-secret-XXXXXX/secret (folder 0700,
// file 0600) and returns the file's path.
Result<std::string> WriteSecretFile(std::string_view secret);

// Removes the file and its folder; a missing one is no error.
void RemoveSecretFile(const std::string& path);

// Reads the secret and removes the file. Refuses a link, anything but a
// regular file, a file that others may read or write, and a file owned by
// someone else than this process's user or the user that sudo ran it for.
Result<std::string> TakeSecretFile(const std::string& path);

}  // namespace korvel::cli::cmd::up::client
