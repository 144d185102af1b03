/*
 * Builds the command tree of list, with resources and apps as its children. The parent and
 * resources share one ListOpts and run the same listing, so a bare list gives the same output as
 * list resources. The apps child has no options and shares nothing with them.
 */
#include "cli/cmd/list/list.h"

namespace korvel::cli::cmd::list {

using cmdline::Command;

namespace {

std::unique_ptr<Command> ResourcesCmd(const std::shared_ptr<ListOpts>& opts) {
  auto resources = std::make_unique<Command>("resources");
  // The flags below keep raw pointers into opts, so the command has to own a share of it for as
  // long as it can parse.
  resources->KeepAlive(opts);
  resources->SetAliases({"res", "resource", "hosts", "targets", "aliases"});
  resources->SetShort("查看已授权的私网网络资源列表");
  resources->SetLong("列出您在 Korvel 中有权访问的所有私网网络资源、主机与虚拟 IP (VIP)。");
  auto& flags = resources->Flags();
  flags.StringSliceVar(&opts->labels, "label", 'l', {}, "仅列出匹配名称/模式的资源 (可重复指定，逻辑或)");
  flags.BoolVar(&opts->details, "with-labels", 'L', false, "输出资源的详细信息 (名称、VIP、目标、模式)");
  // Writes to the same bool as --with-labels, so either flag turns the details on.
  flags.BoolVar(&opts->details, "details", 'd', false, "输出资源的详细信息 (别名: --with-labels)");
  resources->SetRun([opts](Command& cmd, const std::vector<std::string>&) { return ResourcesMain(cmd, *opts); });
  return resources;
}

}  // namespace

std::unique_ptr<Command> ListCmd() {
  auto opts = std::make_shared<ListOpts>();
  auto list = std::make_unique<Command>("list");
  list->KeepAlive(opts);
  list->SetAliases({"ls"});
  list->SetShort("查看已授权的网络资源与应用列表");
  list->SetLong("列出当前账号有权访问的私网网络资源、主机与应用资产。默认直接列出私网资源。");

  auto resources = ResourcesCmd(opts);
  // Adds the child's own flag objects instead of declaring them twice. This must happen before
  // AddCommand takes resources, which leaves the pointer null.
  for (const char* name : {"label", "with-labels", "details"}) list->Flags().Add(resources->Flags().Shared(name));
  list->SetRun([opts](Command& cmd, const std::vector<std::string>&) { return ResourcesMain(cmd, *opts); });
  list->AddCommand(std::move(resources));

  auto apps = std::make_unique<Command>("apps");
  apps->SetAliases({"app", "applications", "web"});
  apps->SetShort("查看已授权的 Web 与 SSH 应用列表");
  apps->SetLong("列出您在 Korvel 中有权访问的所有已授权 Web/SSH 应用和门户。");
  apps->SetRun([](Command& cmd, const std::vector<std::string>&) { return AppsMain(cmd); });
  list->AddCommand(std::move(apps));
  return list;
}

}  // namespace korvel::cli::cmd::list
