#include "cli/cmd/apply/apply.h"

#include "cli/cmd/notimplemented/not_implemented.h"

namespace korvel::cli::cmd::apply {

using cmdline::Command;

std::unique_ptr<Command> ApplyCommand() {
  auto opts = std::make_shared<ApplyCmdOpts>();
  auto apply = std::make_unique<Command>("apply -f <file>");
  apply->KeepAlive(opts);
  apply->SetShort("应用 YAML 资源或蓝图配置");
  apply->SetLong(
      "向 Korvel 服务端应用 YAML 格式的资源或蓝图配置。支持使用 -f 指定文件或通配符（如 -f 'blueprint-*.yaml'）。");
  auto& flags = apply->Flags();
  flags.StringArrayVar(&opts->paths, "file", 'f', {}, "YAML 配置文件路径或通配符（如 'blueprint-*.yaml'），支持管道 '-'")
      .required = true;
  flags.StringVar(&opts->name, "name", 'n', "", "蓝图名称/备注（默认取文件名）；仅在单文件时生效");
  flags.StringVar(&opts->api_key, "api-key", 0, "", "集成 API Key (id.secret)");
  flags.StringVar(&opts->endpoint, "endpoint", 0, "", "集成 API Host URL");
  apply->SetRun([opts](Command& cmd, const std::vector<std::string>& args) { return ApplyMain(cmd, *opts, args); });
  return apply;
}

// Placeholder until blueprints are applied.
Status ApplyMain(Command&, const ApplyCmdOpts&, const std::vector<std::string>&) {
  return notimplemented::NotImplementedYet();
}

}  // namespace korvel::cli::cmd::apply
