// Writing config.json.
#include "cli/internal/config/config.h"
#include "cli/internal/config/update_lock.h"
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

// Calls visit(key, a's field, b's field, c's field) for each field the file
// stores.
template <class A, class B, class C, class Visit>
void ForEachStoredField(A& a, B& b, C& c, Visit&& visit) {
  visit("log_level", a.log_level, b.log_level, c.log_level);
  visit("log_file", a.log_file, b.log_file, c.log_file);
  visit("disable_update_check", a.disable_update_check, b.disable_update_check, c.disable_update_check);
  visit("disable_companion_mode", a.disable_companion_mode, b.disable_companion_mode, c.disable_companion_mode);
  visit("companion_app_data_dirs", a.companion_app_data_dirs, b.companion_app_data_dirs, c.companion_app_data_dirs);
  visit("up.tunnel_dns", a.up.tunnel_dns, b.up.tunnel_dns, c.up.tunnel_dns);
  visit("up.upstream_dns", a.up.upstream_dns, b.up.upstream_dns, c.up.upstream_dns);
  visit("up.override_dns", a.up.override_dns, b.up.override_dns, c.up.override_dns);
  visit("up.match_domains_dns", a.up.match_domains, b.up.match_domains, c.up.match_domains);
  visit("up.prefer_local_routes", a.up.prefer_local_routes, b.up.prefer_local_routes, c.up.prefer_local_routes);
  visit("session_cookie_name", a.session_cookie_name, b.session_cookie_name, c.session_cookie_name);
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

  // Files made by `sudo korvel ...` belong to the invoking user, or one run
  // as root would lock that user out of their own configuration.
  const std::optional<fsutil::Owner> owner = fsutil::SudoInvoker();
  if (auto st = fsutil::MakeDirs(fsutil::FolderOf(file_path_), 0755, owner); !st) {
    return Fail(Wrap(st.error(), "failed to create config directory"));
  }

  // Held from the read to the rename: a change another command saves in
  // between would otherwise be written over with this one's old copy.
  auto lock = LockForUpdate(file_path_);
  if (!lock) return Fail(lock.error());
  auto now = FromFile(file_path_);
  if (!now) return Fail(now.error());
  Config stored = std::move(*now);
  const Config before = stored_ ? *stored_ : Config();
  ForEachStoredField(stored, *this, before, [&](std::string_view key, auto& out, const auto& mine, const auto& was) {
    if (set_keys_.contains(key) || (!env_only_keys_.contains(key) && mine != was)) out = mine;
  });

  const std::string data = json::DumpIndented(ToJson(stored)) + "\n";
  // A file the next load refuses would stop every command, this one's undo
  // included: the old file stays.
  if (data.size() > kMaxConfigFileBytes) return Fail(ErrTooLargeToLoad(file_path_, kMaxConfigFileBytes));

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

  ForEachStoredField(*this, stored, stored, [&](std::string_view key, auto& out, const auto& saved, const auto&) {
    if (!env_only_keys_.contains(key)) out = saved;
  });
  set_keys_.clear();
  stored_ = std::make_shared<const Config>(std::move(stored));
  return {};
}

}  // namespace korvel::cli::config
