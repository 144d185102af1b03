// Reading config.json and the KORVEL_ environment overrides.
#include <cstdlib>

#include "cli/internal/config/config.h"
#include "lib/fsutil/regular_file.h"
#include "lib/json/json.h"
#include "lib/jsondecode/jsondecode.h"
#include "lib/text/strings.h"

namespace korvel::cli::config {
namespace {

using json::OrderedJson;

// Pairs each JSON key with a lambda that writes straight into the matching field, so after a
// failure config may already hold some of the document's values; FromFile then returns the error
// and drops it.
Status DecodeConfig(const OrderedJson& document, Config& config) {
  using jsondecode::Location;
  auto string_list = [](const OrderedJson& v, const Location& at, std::vector<std::string>& out) {
    return jsondecode::List(v, at, out, jsondecode::StringItem);
  };
  // The optional keeps a third state beside true and false, so a setting that was left out can be
  // told from an explicit false.
  auto optional_bool = [](const OrderedJson& v, const Location& at, std::optional<bool>& out) {
    return jsondecode::Optional(v, at, out, jsondecode::Bool);
  };
  CompanionAppDataDirs& dirs = config.companion_app_data_dirs;
  UpConfig& up = config.up;
  return jsondecode::Object(
      document, {},
      {
          {"log_level", [&](auto& v, auto& at) { return jsondecode::String(v, at, config.log_level); }},
          {"log_file", [&](auto& v, auto& at) { return jsondecode::String(v, at, config.log_file); }},
          {"disable_update_check",
           [&](auto& v, auto& at) { return jsondecode::Bool(v, at, config.disable_update_check); }},
          {"disable_companion_mode",
           [&](auto& v, auto& at) { return jsondecode::Bool(v, at, config.disable_companion_mode); }},
          {"companion_app_data_dirs",
           [&](auto& v, auto& at) {
             return jsondecode::Object(
                 v, at,
                 {
                     {"windows", [&](auto& w, auto& in) { return jsondecode::String(w, in, dirs.windows); }},
                     {"darwin", [&](auto& d, auto& in) { return jsondecode::String(d, in, dirs.darwin); }},
                 });
           }},
          {"up",
           [&](auto& v, auto& at) {
             // The key match_domains_dns fills the field match_domains; the override table and the
             // key sets go by the file's spelling.
             return jsondecode::Object(
                 v, at,
                 {
                     {"tunnel_dns", [&](auto& u, auto& in) { return optional_bool(u, in, up.tunnel_dns); }},
                     {"upstream_dns", [&](auto& u, auto& in) { return string_list(u, in, up.upstream_dns); }},
                     {"override_dns", [&](auto& u, auto& in) { return optional_bool(u, in, up.override_dns); }},
                     {"match_domains_dns", [&](auto& u, auto& in) { return string_list(u, in, up.match_domains); }},
                     {"prefer_local_routes",
                      [&](auto& u, auto& in) { return optional_bool(u, in, up.prefer_local_routes); }},
                 });
           }},
          {"session_cookie_name",
           [&](auto& v, auto& at) { return jsondecode::String(v, at, config.session_cookie_name); }},
      });
}

// The environment overrides in their fixed order: variable suffix and key.
struct Override {
  // Follows the KORVEL_ prefix: LOG_LEVEL is read from KORVEL_LOG_LEVEL.
  std::string_view suffix;
  // The name passed to SetKey and kept in the key sets. A dot marks a member of the up object, the
  // same form that FromFile builds and Save compares.
  std::string_view key;
};
constexpr Override kOverrides[] = {
    {"LOG_LEVEL", "log_level"},
    {"LOG_FILE", "log_file"},
    {"DISABLE_UPDATE_CHECK", "disable_update_check"},
    {"DISABLE_COMPANION_MODE", "disable_companion_mode"},
    {"SESSION_COOKIE_NAME", "session_cookie_name"},
    {"UP_TUNNEL_DNS", "up.tunnel_dns"},
    {"UP_OVERRIDE_DNS", "up.override_dns"},
    {"UP_PREFER_LOCAL_ROUTES", "up.prefer_local_routes"},
    {"UP_UPSTREAM_DNS", "up.upstream_dns"},
    {"UP_MATCH_DOMAINS_DNS", "up.match_domains_dns"},
};

}  // namespace

// A file that is missing or holds only whitespace gives a default Config with its path set; other
// read errors, bad JSON and failed decoding are returned. The environment plays no part, which
// lets Save call this under its lock to learn what the file holds now.
Result<Config> Config::FromFile(const std::string& path) {
  Config config;
  config.file_path_ = path;

  auto content = fsutil::ReadRegularFile(path, kMaxConfigFileBytes);
  if (!content && !content.error().Is(ErrorCode::kNotFound)) return Fail(content.error());
  if (content && !text::TrimSpace(*content).empty()) {
    auto document = json::Parse(*content);
    if (!document) return Fail(Wrapf(document.error(), "failed to parse config file {}", path));
    // Notes which keys the file names, whatever their values, so a setting written out with its
    // default still counts as explicit. For {"log_level": "info", "up": {"tunnel_dns": true}} the
    // set becomes log_level and up.tunnel_dns, without a bare up.
    if (document->is_object()) {
      for (auto it = document->begin(); it != document->end(); ++it) {
        if (it.key() != "up") {
          config.explicit_keys_.insert(it.key());
        } else if (it.value().is_object()) {
          for (auto up = it.value().begin(); up != it.value().end(); ++up) {
            config.explicit_keys_.insert("up." + up.key());
          }
        }
      }
    }
    if (auto st = DecodeConfig(*document, config); !st) {
      return Fail(Wrapf(st.error(), "failed to parse config file {}", path));
    }
  }
  return config;
}

// The order matters: the file is read, its state is copied to stored_, and only then do the
// variables change config. A copy taken later would carry environment values that Save would
// mistake for the file's.
Result<Config> LoadConfigFromFile(const std::string& path) {
  auto loaded = Config::FromFile(path);
  if (!loaded) return Fail(loaded.error());
  Config& config = *loaded;
  // What the file said, so Save writes only what this process changed.
  config.stored_ = std::make_shared<const Config>(config);
  for (const Override& o : kOverrides) {
    const std::string name = "KORVEL_" + std::string(o.suffix);
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) continue;
    // Takes the value as it is, an empty one included, without passing through SetKey, so the key
    // is marked explicit here.
    if (o.key == "log_file") {
      config.log_file = value;
      config.explicit_keys_.emplace(o.key);
    } else if (!config.SetKey(o.key, value)) {
      continue;  // a rejected value is ignored, as if the variable were absent
    }
    // Save passes over these keys unless they are in set_keys_ as well, which keeps a value that
    // came from the environment out of the file.
    config.env_only_keys_.emplace(o.key);
  }
  config.set_keys_.clear();  // the environment's values are no change to store
  return loaded;
}

Result<Config> LoadConfig() {
  auto path = ConfigFilePath();
  if (!path) return Fail(path.error());
  return LoadConfigFromFile(*path);
}

}  // namespace korvel::cli::config
