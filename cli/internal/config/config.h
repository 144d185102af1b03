// The CLI configuration: config.json in the configuration folder, the
// KORVEL_ environment overrides, key-by-key access for the config command and
// the paths of the configuration folder.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/logger/logger.h"
#include "lib/errors/errors.h"

namespace korvel::cli::config {

struct CompanionAppDataDirs {
  std::string windows;
  std::string darwin;
  bool operator==(const CompanionAppDataDirs&) const = default;
};

struct UpConfig {
  std::optional<bool> tunnel_dns;
  std::vector<std::string> upstream_dns;
  std::optional<bool> override_dns;
  std::vector<std::string> match_domains;  // "match_domains_dns"
  std::optional<bool> prefer_local_routes;
  bool operator==(const UpConfig&) const = default;
};

// The configuration of one process. Loaded once by the root command and then
// used by one thread at a time (no lock).
class Config {
 public:
  // Every default; no file path, no explicit keys.
  Config();

  logger::LogLevel log_level;
  std::string log_file;
  bool disable_update_check = false;
  // Loaded and saved; nothing acts on these two.
  bool disable_companion_mode = false;
  CompanionAppDataDirs companion_app_data_dirs;
  UpConfig up;
  std::string session_cookie_name;  // empty: the portal client's default

  // Succeeds when log_level is exactly "info" or "debug";
  // else "invalid log level: <value>".
  Status Validate() const;

  // Whether the key was given in the file, the environment or through SetKey,
  // or (for the optional booleans and "up.upstream_dns") holds a value.
  bool IsSet(std::string_view key) const;
  // A boolean key's value; an unset optional boolean reads false.
  bool GetBool(std::string_view key) const;
  // "up.upstream_dns" or "up.match_domains_dns"; an empty list for other keys.
  std::vector<std::string> GetStringSlice(std::string_view key) const;

  // One of SupportedConfigKeys or "log_file" as text. Unset optional keys
  // give ErrConfigKeyUnset.
  Result<std::string> GetKey(std::string_view key) const;
  // Changes the record in memory (the caller saves) and marks the key
  // explicit; on an error nothing changes.
  Status SetKey(std::string_view key, std::string_view value);

  // Writes the file atomically (mode 0600, folder 0755) at the path it was
  // loaded from, or at ConfigFilePath. Under the file's lock it reads the
  // file again and writes what it holds now with this record's changes since
  // the load (each key set through SetKey, each field changed here): a key
  // that another process changed meanwhile keeps that change. Values that
  // came only from an environment variable of this process are not written.
  // Afterwards the record holds what was written, but for those values.
  // Under sudo the file and the folders made are given to the invoking user.
  Status Save();

  const std::string& FilePath() const { return file_path_; }
  const std::set<std::string, std::less<>>& ExplicitKeys() const { return explicit_keys_; }

 private:
  friend Result<Config> LoadConfigFromFile(const std::string& path);

  // Defaults, then the file at path, without the environment.
  static Result<Config> FromFile(const std::string& path);

  std::string file_path_;
  std::set<std::string, std::less<>> explicit_keys_;
  // What the file held (defaults where it said nothing) at the load or the
  // last save; null for a record that was never loaded (all defaults).
  std::shared_ptr<const Config> stored_;
  // The keys SetKey set since then.
  std::set<std::string, std::less<>> set_keys_;
  // The keys whose value only an environment variable gave, until SetKey
  // sets them.
  std::set<std::string, std::less<>> env_only_keys_;
};

// The nine keys SetKey accepts, in their documented order.
const std::vector<std::string>& SupportedConfigKeys();

// ConfigFilePath, then LoadConfigFromFile.
Result<Config> LoadConfig();
// The most of config.json that is read: a handful of short settings need
// far less, and a larger file is refused before it is read.
inline constexpr std::size_t kMaxConfigFileBytes = std::size_t{1} << 20;

// Defaults, then the file (missing or blank: no change), then the KORVEL_
// environment overrides. Errors: the read error unchanged (also for a file
// that is not regular or is larger than kMaxConfigFileBytes, naming the
// path), or "failed to parse config file <path>: <cause>".
Result<Config> LoadConfigFromFile(const std::string& path);

// "write <path>: file would be larger than <cap>": a save that the next load
// would refuse is not written.
Error ErrTooLargeToLoad(const std::string& path, std::size_t max_bytes);

// "config key \"<key>\" is not set".
Error ErrConfigKeyUnset(std::string_view key);
// "1", "true", "yes", "on" / "0", "false", "no", "off", trimmed, any case;
// else "invalid boolean value \"<text>\": use true or false".
Result<bool> ParseBool(std::string_view text);
// Pieces between commas, trimmed, empty ones dropped.
std::vector<std::string> SplitCommaList(std::string_view text);

// <home>/.config/korvel, where home is that of SUDO_USER when it is set and not
// empty (user database), else $HOME. Errors: "failed to get home directory: ...".
Result<std::string> GetKorvelConfigDir();
Result<std::string> ConfigFilePath();    // <dir>/config.json
Result<std::string> AccountsFilePath();  // <dir>/accounts.json
// <dir>/logs/client.log, or "/tmp/korvel.log" when the folder is unknown.
std::string DefaultLogPath();
// Always "/etc/korvel/platform_fingerprint".
std::string GetFingerprintFilePath();

}  // namespace korvel::cli::config
