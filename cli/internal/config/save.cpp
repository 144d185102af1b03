// Writing config.json.
#include "cli/internal/config/config.h"
#include "lib/fsutil/atomic_file.h"
#include "lib/fsutil/regular_file.h"
#include "lib/json/json.h"

namespace korvel::cli::config {
namespace {

using json::OrderedJson;

OrderedJson ToJson(const Config& config) {
  OrderedJson out = OrderedJson::object();
  out["log_level"] = config.log_level;
  out["log_file"] = config.log_file;
  out["disable_update_check"] = config.disable_update_check;
  out["disable_companion_mode"] = config.disable_companion_mode;
  OrderedJson dirs = OrderedJson::object();
  json::PutOmitEmpty(dirs, "windows", config.companion_app_data_dirs.windows);
  json::PutOmitEmpty(dirs, "darwin", config.companion_app_data_dirs.darwin);
  out["companion_app_data_dirs"] = std::move(dirs);
  OrderedJson up = OrderedJson::object();
  json::PutOmitEmpty(up, "tunnel_dns", config.up.tunnel_dns);
  json::PutOmitEmpty(up, "upstream_dns", config.up.upstream_dns);
  json::PutOmitEmpty(up, "override_dns", config.up.override_dns);
  up["match_domains_dns"] = config.up.match_domains;  // always written, [] when empty
  json::PutOmitEmpty(up, "prefer_local_routes", config.up.prefer_local_routes);
  out["up"] = std::move(up);
  json::PutOmitEmpty(out, "session_cookie_name", config.session_cookie_name);
  return out;
}

// Puts the file's value of key back into config.
void RestoreKey(Config& config, const Config& from_file, std::string_view key) {
  if (key == "log_level") config.log_level = from_file.log_level;
  if (key == "log_file") config.log_file = from_file.log_file;
  if (key == "disable_update_check") config.disable_update_check = from_file.disable_update_check;
  if (key == "disable_companion_mode") config.disable_companion_mode = from_file.disable_companion_mode;
  if (key == "session_cookie_name") config.session_cookie_name = from_file.session_cookie_name;
  if (key == "up.tunnel_dns") config.up.tunnel_dns = from_file.up.tunnel_dns;
  if (key == "up.override_dns") config.up.override_dns = from_file.up.override_dns;
  if (key == "up.prefer_local_routes") config.up.prefer_local_routes = from_file.up.prefer_local_routes;
  if (key == "up.upstream_dns") config.up.upstream_dns = from_file.up.upstream_dns;
  if (key == "up.match_domains_dns") config.up.match_domains = from_file.up.match_domains;
}

// The writer names its steps; the config file's messages name the file.
Error ConfigWriteError(const Error& error) {
  const Error& cause = error.Cause() != nullptr ? *error.Cause() : error;
  if (error.Message() == "failed to create temp file") return Wrap(cause, "failed to create temp config file");
  if (error.Message() == "failed to replace file") return Wrap(cause, "failed to replace config file");
  return error;
}

}  // namespace

Error ErrTooLargeToLoad(const std::string& path, std::size_t max_bytes) {
  return Errorf("write {}: file would be larger than {}", path, fsutil::SizeText(max_bytes));
}

Status Config::Save() {
  if (file_path_.empty()) {
    auto path = ConfigFilePath();
    if (!path) return Fail(path.error());
    file_path_ = *path;
  }

  Config stored = *this;
  if (file_values_) {
    for (const std::string& key : env_only_keys_) RestoreKey(stored, *file_values_, key);
  }
  const std::string data = json::DumpIndented(ToJson(stored)) + "\n";
  // A file the next load refuses would stop every command, this one's undo
  // included: the old file stays.
  if (data.size() > kMaxConfigFileBytes) return Fail(ErrTooLargeToLoad(file_path_, kMaxConfigFileBytes));

  // Files made by `sudo korvel ...` belong to the invoking user, or one run
  // as root would lock that user out of their own configuration.
  const std::optional<fsutil::Owner> owner = fsutil::SudoInvoker();
  if (auto st = fsutil::MakeDirs(fsutil::FolderOf(file_path_), 0755, owner); !st) {
    return Fail(Wrap(st.error(), "failed to create config directory"));
  }

  fsutil::AtomicWriteOptions options;
  options.mode = 0600;
  options.temp_prefix = "config-";
  options.temp_suffix = ".json.tmp";
  if (owner) {
    options.owner_uid = owner->uid;
    options.owner_gid = owner->gid;
  }
  if (auto st = fsutil::WriteFileAtomic(file_path_, data, options); !st) {
    return Fail(ConfigWriteError(st.error()));
  }
  return {};
}

}  // namespace korvel::cli::config
