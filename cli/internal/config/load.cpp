// Reading config.json and the KORVEL_ environment overrides.
#include <cstdlib>
#include <functional>

#include "cli/internal/config/config.h"
#include "lib/fsutil/atomic_file.h"
#include "lib/json/json.h"
#include "lib/text/strings.h"

namespace korvel::cli::config {
namespace {

using json::OrderedJson;

// Where a value sits, for decoding errors worded as Go words them:
// "json: cannot unmarshal string into Go struct field UpConfig.up.tunnel_dns of type bool".
struct FieldPath {
  std::string_view struct_name;
  std::string path;
  std::string_view type;
};

Error TypeError(const OrderedJson& value, const FieldPath& field) {
  return Errorf("json: cannot unmarshal {} into Go struct field {}.{} of type {}", json::KindName(value),
                field.struct_name, field.path, field.type);
}

// null leaves every target unchanged, except that it empties an optional or a list.
Status DecodeString(const OrderedJson& value, std::string& out, const FieldPath& field) {
  if (value.is_null()) return {};
  if (!value.is_string()) return Fail(TypeError(value, field));
  out = value.get<std::string>();
  return {};
}

Status DecodeBool(const OrderedJson& value, bool& out, const FieldPath& field) {
  if (value.is_null()) return {};
  if (!value.is_boolean()) return Fail(TypeError(value, field));
  out = value.get<bool>();
  return {};
}

Status DecodeOptionalBool(const OrderedJson& value, std::optional<bool>& out, const FieldPath& field) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  if (!value.is_boolean()) return Fail(TypeError(value, field));
  out = value.get<bool>();
  return {};
}

Status DecodeStringList(const OrderedJson& value, std::vector<std::string>& out, const FieldPath& field) {
  if (value.is_null()) {
    out.clear();
    return {};
  }
  if (!value.is_array()) return Fail(TypeError(value, {field.struct_name, field.path, "[]string"}));
  std::vector<std::string> list;
  for (const OrderedJson& element : value) {
    std::string item;
    if (auto st = DecodeString(element, item, field); !st) return st;
    list.push_back(std::move(item));
  }
  out = std::move(list);
  return {};
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::ToLowerAscii(a) == text::ToLowerAscii(b);
}

struct Field {
  std::string_view name;
  std::function<Status(const OrderedJson&, const FieldPath&)> decode;
  std::string_view type;
};

// Decodes the members of an object into fields. As in Go, a key matches its
// field exactly or, failing that, in any letter case; other keys are ignored.
Status DecodeObject(const OrderedJson& object, std::string_view struct_name, const std::string& prefix,
                    const std::vector<Field>& fields) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    const Field* match = nullptr;
    for (const Field& f : fields) {
      if (f.name == it.key()) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const Field& f : fields) {
        if (EqualFoldAscii(f.name, it.key())) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) continue;
    FieldPath path{struct_name, prefix + std::string(match->name), match->type};
    if (auto st = match->decode(it.value(), path); !st) return st;
  }
  return {};
}

// A nested record: null leaves it unchanged, anything but an object is a type error.
Status DecodeNested(const OrderedJson& value, const FieldPath& field, std::string_view struct_name,
                    const std::vector<Field>& fields) {
  if (value.is_null()) return {};
  if (!value.is_object()) return Fail(TypeError(value, field));
  return DecodeObject(value, struct_name, field.path + ".", fields);
}

Status DecodeConfig(const OrderedJson& document, Config& config) {
  if (document.is_null()) return {};
  if (!document.is_object()) {
    return Failf("json: cannot unmarshal {} into Go value of type config.Config", json::KindName(document));
  }
  const std::vector<Field> dirs_fields = {
      {"windows", [&](auto& v, auto& p) { return DecodeString(v, config.companion_app_data_dirs.windows, p); },
       "string"},
      {"darwin", [&](auto& v, auto& p) { return DecodeString(v, config.companion_app_data_dirs.darwin, p); },
       "string"},
  };
  UpConfig& up = config.up;
  const std::vector<Field> up_fields = {
      {"tunnel_dns", [&](auto& v, auto& p) { return DecodeOptionalBool(v, up.tunnel_dns, p); }, "bool"},
      {"upstream_dns", [&](auto& v, auto& p) { return DecodeStringList(v, up.upstream_dns, p); }, "string"},
      {"override_dns", [&](auto& v, auto& p) { return DecodeOptionalBool(v, up.override_dns, p); }, "bool"},
      {"match_domains_dns", [&](auto& v, auto& p) { return DecodeStringList(v, up.match_domains, p); },
       "string"},
      {"prefer_local_routes", [&](auto& v, auto& p) { return DecodeOptionalBool(v, up.prefer_local_routes, p); },
       "bool"},
  };
  const std::vector<Field> fields = {
      {"log_level", [&](auto& v, auto& p) { return DecodeString(v, config.log_level, p); }, "logger.LogLevel"},
      {"log_file", [&](auto& v, auto& p) { return DecodeString(v, config.log_file, p); }, "string"},
      {"disable_update_check", [&](auto& v, auto& p) { return DecodeBool(v, config.disable_update_check, p); },
       "bool"},
      {"disable_companion_mode",
       [&](auto& v, auto& p) { return DecodeBool(v, config.disable_companion_mode, p); }, "bool"},
      {"companion_app_data_dirs",
       [&](auto& v, auto& p) { return DecodeNested(v, p, "CompanionAppDataDirs", dirs_fields); },
       "config.CompanionAppDataDirs"},
      {"up", [&](auto& v, auto& p) { return DecodeNested(v, p, "UpConfig", up_fields); }, "config.UpConfig"},
      {"session_cookie_name", [&](auto& v, auto& p) { return DecodeString(v, config.session_cookie_name, p); },
       "string"},
  };
  return DecodeObject(document, "Config", "", fields);
}

// The environment overrides in their fixed order: variable suffix and key.
struct Override {
  std::string_view suffix;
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

Result<Config> LoadConfigFromFile(const std::string& path) {
  Config config;
  config.file_path_ = path;

  auto content = fsutil::ReadFile(path);
  if (!content && !content.error().Is(ErrorCode::kNotFound)) return Fail(content.error());
  if (content && !text::TrimSpace(*content).empty()) {
    auto document = json::Parse(*content);
    if (!document) return Fail(Wrapf(document.error(), "failed to parse config file {}", path));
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

  // Remember what the file said, so Save does not turn a value that only an
  // environment variable of this process gave into a stored one.
  const Config from_file = config;
  for (const Override& o : kOverrides) {
    const std::string name = "KORVEL_" + std::string(o.suffix);
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) continue;
    if (o.key == "log_file") {
      config.log_file = value;
      config.explicit_keys_.emplace(o.key);
    } else if (!config.SetKey(o.key, value)) {
      continue;  // a rejected value is ignored, as if the variable were absent
    }
    config.env_only_keys_.emplace(o.key);
  }
  if (!config.env_only_keys_.empty()) config.file_values_ = std::make_shared<const Config>(from_file);
  return config;
}

Result<Config> LoadConfig() {
  auto path = ConfigFilePath();
  if (!path) return Fail(path.error());
  return LoadConfigFromFile(*path);
}

}  // namespace korvel::cli::config
