/*
 * Implements access to settings by their dotted key: checking, reading and changing them as text,
 * with the parsers for booleans and lists. Keys are matched against literal names in several
 * functions, so a new key needs an entry in the supported list and a branch in each function that
 * should know it. SetKey changes memory only and also updates the key sets that tell IsSet and
 * Save what was set on purpose.
 */
#include "cli/internal/config/config.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/text/quote.h"
#include "lib/text/strings.h"

namespace korvel::cli::config {
namespace {

// These have three states. GetKey reports an unset one as an error, while GetBool reads it as
// false.
bool IsOptionalBoolKey(std::string_view key) {
  return key == "up.tunnel_dns" || key == "up.override_dns" || key == "up.prefer_local_routes";
}

bool IsListKey(std::string_view key) { return key == "up.upstream_dns" || key == "up.match_domains_dns"; }

Error UnknownKeyError(std::string_view key) {
  return Errorf("unknown config key {}; supported keys: {}", text::Quote(key),
                fmt::join(SupportedConfigKeys(), ", "));
}

}  // namespace

Config::Config() : log_level(std::string(logger::kLevelInfo)), log_file(DefaultLogPath()) {}

// Built once on first use, so the returned reference stays valid. "log_file" is absent: GetKey can
// read it, but SetKey refuses it as unknown.
const std::vector<std::string>& SupportedConfigKeys() {
  static const std::vector<std::string> keys = {
      "log_level",         "disable_update_check", "disable_companion_mode",
      "up.tunnel_dns",     "up.upstream_dns",      "up.override_dns",
      "up.match_domains_dns", "up.prefer_local_routes", "session_cookie_name",
  };
  return keys;
}

Error ErrConfigKeyUnset(std::string_view key) { return Errorf("config key {} is not set", text::Quote(key)); }

// " Yes " is trimmed and lowered to "yes", which gives true. The error quotes the input as it was
// typed.
Result<bool> ParseBool(std::string_view input) {
  const std::string word = text::ToLowerAscii(text::TrimSpace(input));
  if (word == "1" || word == "true" || word == "yes" || word == "on") return true;
  if (word == "0" || word == "false" || word == "no" || word == "off") return false;
  return Failf("invalid boolean value {}: use true or false", text::Quote(input));
}

// "a, ,b" gives "a" and "b": the blank middle piece is dropped. An empty input gives an empty
// list.
std::vector<std::string> SplitCommaList(std::string_view input) {
  std::vector<std::string> pieces;
  while (true) {
    const std::size_t comma = input.find(',');
    std::string_view piece = text::TrimSpace(input.substr(0, comma));
    if (!piece.empty()) pieces.emplace_back(piece);
    // Must come before the next line: npos + 1 wraps to 0, so nothing would be removed and the
    // loop would never end.
    if (comma == std::string_view::npos) break;
    input.remove_prefix(comma + 1);
  }
  return pieces;
}

Status Config::Validate() const {
  if (log_level == logger::kLevelInfo || log_level == logger::kLevelDebug) return {};
  return Failf("invalid log level: {}", log_level);
}

bool Config::IsSet(std::string_view key) const {
  // Comes first so that a list set to empty on purpose still counts as set. "up.match_domains_dns"
  // has no fallback below and depends on this alone.
  if (explicit_keys_.contains(key)) return true;
  if (key == "up.tunnel_dns") return up.tunnel_dns.has_value();
  if (key == "up.override_dns") return up.override_dns.has_value();
  if (key == "up.prefer_local_routes") return up.prefer_local_routes.has_value();
  if (key == "up.upstream_dns") return !up.upstream_dns.empty();
  return false;
}

bool Config::GetBool(std::string_view key) const {
  if (key == "disable_companion_mode") return disable_companion_mode;
  if (key == "up.tunnel_dns") return up.tunnel_dns.value_or(false);
  if (key == "up.override_dns") return up.override_dns.value_or(false);
  if (key == "up.prefer_local_routes") return up.prefer_local_routes.value_or(false);
  return false;
}

std::vector<std::string> Config::GetStringSlice(std::string_view key) const {
  if (key == "up.upstream_dns") return up.upstream_dns;
  if (key == "up.match_domains_dns") return up.match_domains;
  return {};
}

Result<std::string> Config::GetKey(std::string_view key) const {
  if (key == "log_level") return log_level;
  if (key == "log_file") return log_file;
  if (key == "session_cookie_name") return session_cookie_name;
  if (key == "disable_update_check") return std::string(disable_update_check ? "true" : "false");
  if (key == "disable_companion_mode") return std::string(disable_companion_mode ? "true" : "false");
  if (IsOptionalBoolKey(key)) {
    if (!IsSet(key)) return Fail(ErrConfigKeyUnset(key));
    return std::string(GetBool(key) ? "true" : "false");
  }
  if (IsListKey(key)) {
    if (!IsSet(key)) return Fail(ErrConfigKeyUnset(key));
    // Joined with bare commas, a form SplitCommaList reads back. A list explicitly set to empty
    // gives empty text, not an error.
    return fmt::format("{}", fmt::join(GetStringSlice(key), ","));
  }
  return Fail(UnknownKeyError(key));
}

Status Config::SetKey(std::string_view key, std::string_view value) {
  if (key == "log_level") {
    // Compared exactly, without trimming or lowering, so "INFO" is refused.
    if (value != logger::kLevelInfo && value != logger::kLevelDebug) {
      return Failf("invalid log_level {}: must be debug or info", text::Quote(value));
    }
    log_level = std::string(value);
  } else if (IsOptionalBoolKey(key) || key == "disable_update_check" || key == "disable_companion_mode") {
    // Parsed before any field is touched, so a bad value leaves the record and the key sets as
    // they were.
    auto parsed = ParseBool(value);
    if (!parsed) return Fail(parsed.error());
    if (key == "up.tunnel_dns") up.tunnel_dns = *parsed;
    if (key == "up.override_dns") up.override_dns = *parsed;
    if (key == "up.prefer_local_routes") up.prefer_local_routes = *parsed;
    if (key == "disable_update_check") disable_update_check = *parsed;
    if (key == "disable_companion_mode") disable_companion_mode = *parsed;
  } else if (key == "up.upstream_dns") {
    // Replaces the whole list; a blank value empties it and still marks the key as set.
    up.upstream_dns = SplitCommaList(value);
  } else if (key == "up.match_domains_dns") {
    up.match_domains = SplitCommaList(value);
  } else if (key == "session_cookie_name") {
    session_cookie_name = std::string(value);
  } else {
    return Fail(UnknownKeyError(key));
  }
  // Reached only on success. A key is recorded even when its value did not change.
  explicit_keys_.emplace(key);
  set_keys_.emplace(key);
  // Set on purpose now: Save writes this value even if the environment gave it.
  if (auto it = env_only_keys_.find(key); it != env_only_keys_.end()) env_only_keys_.erase(it);
  return {};
}

}  // namespace korvel::cli::config
