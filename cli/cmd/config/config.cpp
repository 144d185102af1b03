/*
 * Builds the `config` command tree and carries out its subcommands. The handlers for show, get and
 * set fetch the shared configuration record from the command's context through ConfigOf, while
 * path and list work without it. SetMain changes that record in memory, writes it to disk and only
 * then reports, so its order of steps matters. Errors travel back as a Status, and results leave
 * through Print.
 */
#include "cli/cmd/config/config.h"

#include <ostream>

#include <fmt/format.h>

#include "cli/internal/config/context.h"
#include "lib/json/json.h"
#include "lib/text/quote.h"
#include "lib/text/utf8.h"

namespace korvel::cli::cmd::config {

using cmdline::Command;

// The literal already ends in the indent for the first key, so only later keys bring their own
// line break and indent: {"a", "b"} gives "  a\n  b". An empty list leaves the heading with
// nothing below it.
std::string ConfigSetLongHelp(const std::vector<std::string>& keys) {
  std::string text = "设置配置项的值并写入本地配置文件。\n\nSupported keys:\n  ";
  for (size_t i = 0; i < keys.size(); ++i) text += (i == 0 ? "" : "\n  ") + keys[i];
  return text +
         "\n\nExamples:\n  korvel config set up.tunnel_dns true\n  korvel config set up.upstream_dns 223.5.5.5\n"
         "  korvel config set up.upstream_dns 223.5.5.5,119.29.29.29\n";
}

std::unique_ptr<Command> ConfigCmd() {
  auto config = std::make_unique<Command>("config");
  config->SetShort("查看和编辑 CLI 配置");
  config->SetLong("查看和编辑持久化 CLI 配置，无需手动编辑配置文件。未指定子命令时，默认展示当前生效配置。");
  // The same handler as `show`, so the two forms print the same text.
  config->SetRun([](Command& cmd, const std::vector<std::string>&) { return ShowMain(cmd); });

  auto path = std::make_unique<Command>("path");
  path->SetShort("输出配置文件所在路径");
  path->SetRun([](Command& cmd, const std::vector<std::string>&) { return PathMain(cmd); });
  // The child is moved into the parent here, so it must be fully set up first; the local pointer
  // is null afterwards. The other children follow the same order.
  config->AddCommand(std::move(path));

  auto show = std::make_unique<Command>("show");
  show->SetShort("查看当前配置文件内容");
  show->SetRun([](Command& cmd, const std::vector<std::string>&) { return ShowMain(cmd); });
  config->AddCommand(std::move(show));

  auto list = std::make_unique<Command>("list");
  list->SetShort("列出支持的所有配置项键名");
  list->SetRun([](Command& cmd, const std::vector<std::string>&) { return ListMain(cmd); });
  config->AddCommand(std::move(list));

  auto get = std::make_unique<Command>("get <key>");
  get->SetShort("读取指定配置项的值");
  // GetMain is handed args[0] unchecked; this count is what makes the index valid, as ExactArgs(2)
  // does for `set`.
  get->SetArgs(cmdline::ExactArgs(1));
  get->SetRun([](Command& cmd, const std::vector<std::string>& args) { return GetMain(cmd, args[0]); });
  config->AddCommand(std::move(get));

  auto set = std::make_unique<Command>("set <key> <value>");
  set->SetShort("设置并保存配置项的值");
  // Takes its keys from the same function as ListMain, so the help and `config list` cannot
  // disagree.
  set->SetLong(ConfigSetLongHelp(cli::config::SupportedConfigKeys()));
  set->SetArgs(cmdline::ExactArgs(2));
  set->SetRun([](Command& cmd, const std::vector<std::string>& args) { return SetMain(cmd, args[0], args[1]); });
  config->AddCommand(std::move(set));
  return config;
}

namespace {

using cli::config::Config;

// Callers dereference twice: *config is the shared pointer, **config the record. The null test
// here spares them one of their own.
Result<std::shared_ptr<Config>> ConfigOf(const Command& cmd) {
  // The root stores the record before any command runs; the pre-run replaces
  // an empty one.
  auto config = cli::config::ConfigFromContext(cmd.Context());
  if (config == nullptr) return Failf("configuration not present in context");
  return config;
}

void Print(const Command& cmd, std::string_view text) { cmd.Out() << text << std::flush; }

}  // namespace

std::string DumpConfig(const Config& config) {
  // json::Json keeps object members sorted by key, as the dump wants.
  json::Json dump = json::Json::object();
  dump["disable_companion_mode"] = config.disable_companion_mode;
  dump["disable_update_check"] = config.disable_update_check;
  dump["log_file"] = config.log_file;
  dump["log_level"] = config.log_level;
  // An empty name is left out instead of being shown as "".
  if (!config.session_cookie_name.empty()) dump["session_cookie_name"] = config.session_cookie_name;

  json::Json up = json::Json::object();
  // IsSet separates an explicit false from a default: up.tunnel_dns set to false is dumped as
  // false, and one never set is missing. The lookup needs the dotted name, the JSON member the
  // bare key.
  for (const char* key : {"override_dns", "prefer_local_routes", "tunnel_dns"}) {
    const std::string name = std::string("up.") + key;
    if (config.IsSet(name)) up[key] = config.GetBool(name);
  }
  if (config.IsSet("up.upstream_dns")) {
    // Set explicitly to nothing: null, not an empty list.
    up["upstream_dns"] = config.up.upstream_dns.empty() ? json::Json(nullptr) : json::Json(config.up.upstream_dns);
  }
  if (!up.empty()) dump["up"] = std::move(up);
  return json::Dump(dump, {.indent = "  "}) + "\n";
}

Status ShowMain(Command& cmd) {
  auto config = ConfigOf(cmd);
  if (!config) return Fail(config.error());
  Print(cmd, DumpConfig(**config));
  return {};
}

Status PathMain(Command& cmd) {
  auto path = cli::config::ConfigFilePath();
  if (!path) return Fail(path.error());
  Print(cmd, *path + "\n");
  return {};
}

Status ListMain(Command& cmd) {
  std::string keys;
  for (const std::string& key : cli::config::SupportedConfigKeys()) keys += key + "\n";
  Print(cmd, keys);
  return {};
}

// Reads more keys than SetMain accepts: log_file can be read here although SetKey refuses it. A
// key that is not set is an error, not an empty line.
Status GetMain(Command& cmd, const std::string& key) {
  auto config = ConfigOf(cmd);
  if (!config) return Fail(config.error());
  auto value = (*config)->GetKey(key);
  if (!value) return Fail(value.error());
  Print(cmd, *value + "\n");
  return {};
}

Status SetMain(Command& cmd, const std::string& key, const std::string& value) {
  auto config = ConfigOf(cmd);
  if (!config) return Fail(config.error());
  // Runs before the UTF-8 test, so an unknown key or a malformed boolean is reported as such. It
  // changes only the record in memory.
  if (auto st = (*config)->SetKey(key, value); !st) return st;
  // The JSON writer would store U+FFFD for each invalid byte: another value
  // than the one echoed below. The key is known by now; nothing is saved.
  if (!text::IsValidUtf8(value)) return Failf("invalid {} {}: not valid UTF-8", key, text::Quote(value));
  if (auto st = (*config)->Save(); !st) return st;
  // Echo what the store holds now, in its own form (lists comma-joined).
  auto stored = (*config)->GetKey(key);
  if (!stored) return Fail(stored.error());
  Print(cmd, fmt::format("{} = {}\n", key, *stored));
  return {};
}

}  // namespace korvel::cli::cmd::config
