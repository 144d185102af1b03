// How the device secret of explicit mode reaches the background child: never
// on a command line (visible to every local user in ps), but in a file that
// only its owner can read, in a fresh private folder, named by an
// environment variable of the child. The child takes the secret and removes
// the file before anything else.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/task/context.h"

namespace korvel::cli::cmd::up::client {

inline constexpr char kSecretFileEnv[] = "KORVEL_DEVICE_SECRET_FILE";
// The obfuscation key travels the same way: sudo drops KORVEL_OBFUSCATION_KEY.
inline constexpr char kObfuscationKeyEnv[] = "KORVEL_OBFUSCATION_KEY";
inline constexpr char kObfuscationKeyFileEnv[] = "KORVEL_OBFUSCATION_KEY_FILE";

// Writes secret to <TMPDIR or /tmp>/korvel-secret-XXXXXX/secret (folder 0700,
// file 0600) and returns the file's path.
Result<std::string> WriteSecretFile(std::string_view secret);

// Removes the file and its folder; a missing one is no error.
void RemoveSecretFile(const std::string& path);

// How long a launch waits for the background child to take its files.
inline constexpr std::chrono::seconds kSecretTakeTimeout{10};

// Waits until the file is gone (the background child takes it first thing),
// the timeout passes or ctx ends; true when it is gone.
bool AwaitSecretTaken(const task::Context& ctx, const std::string& path, std::chrono::milliseconds timeout);

// Removes the named files (each as RemoveSecretFile) when it goes, on every
// path out of a launch.
class SecretFiles {
 public:
  SecretFiles() = default;
  SecretFiles(const SecretFiles&) = delete;
  SecretFiles& operator=(const SecretFiles&) = delete;
  ~SecretFiles();
  void Add(std::string path) { paths_.push_back(std::move(path)); }
  const std::vector<std::string>& paths() const { return paths_; }

 private:
  std::vector<std::string> paths_;
};

// Reads the secret and removes the file. Refuses a link, anything but a
// regular file, a file that others may read or write, and a file owned by
// someone else than this process's user or the user that sudo ran it for.
Result<std::string> TakeSecretFile(const std::string& path);

}  // namespace korvel::cli::cmd::up::client
