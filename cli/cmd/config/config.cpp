#include "cli/cmd/config/config.h"

#include "cli/cmd/notimplemented/not_implemented.h"
#include "cli/internal/config/config.h"

namespace korvel::cli::cmd::config {

using cmdline::Command;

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
  config->SetRun([](Command& cmd, const std::vector<std::string>&) { return ShowMain(cmd); });

  auto path = std::make_unique<Command>("path");
  path->SetShort("输出配置文件所在路径");
  path->SetRun([](Command& cmd, const std::vector<std::string>&) { return PathMain(cmd); });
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
  get->SetArgs(cmdline::ExactArgs(1));
  get->SetRun([](Command& cmd, const std::vector<std::string>& args) { return GetMain(cmd, args[0]); });
  config->AddCommand(std::move(get));

  auto set = std::make_unique<Command>("set <key> <value>");
  set->SetShort("设置并保存配置项的值");
  set->SetLong(ConfigSetLongHelp(cli::config::SupportedConfigKeys()));
  set->SetArgs(cmdline::ExactArgs(2));
  set->SetRun([](Command& cmd, const std::vector<std::string>& args) { return SetMain(cmd, args[0], args[1]); });
  config->AddCommand(std::move(set));
  return config;
}

// Placeholders until the config command's outputs are built.
Status ShowMain(Command&) { return notimplemented::NotImplementedYet(); }
Status PathMain(Command&) { return notimplemented::NotImplementedYet(); }
Status ListMain(Command&) { return notimplemented::NotImplementedYet(); }
Status GetMain(Command&, const std::string&) { return notimplemented::NotImplementedYet(); }
Status SetMain(Command&, const std::string&, const std::string&) { return notimplemented::NotImplementedYet(); }

}  // namespace korvel::cli::cmd::config
