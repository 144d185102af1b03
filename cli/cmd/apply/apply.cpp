/*
 * Turns the paths of one `apply` call into a list without repeats and sends each file to the
 * server in turn. ApplyCommand binds the flags to one shared options object, checks the
 * integration flags before the run, and hands over to ApplyMain. That expands the patterns once,
 * then takes each path through naming, reading, placeholder filling and sending. The command's
 * context must already carry the API client and the account store, because the client is picked
 * from them.
 */
#include "cli/cmd/apply/apply.h"

#include <set>

#include "cli/cmd/apply/blueprint.h"
#include "cli/cmd/apply/glob.h"
#include "cli/internal/api/client.h"
#include "cli/internal/config/accounts.h"
#include "cli/internal/logger/logger.h"
#include "cli/internal/utils/secret_input.h"
#include "lib/text/quote.h"

namespace korvel::cli::cmd::apply {

using cmdline::Command;

namespace {

bool IsPattern(const std::string& path) {
  return path != kStdinPath && path.find_first_of("*?[") != std::string::npos;
}

// The integration key and its endpoint come together or not at all.
Status CheckIntegrationFlags(const ApplyCmdOpts& opts) {
  // The two tests differ exactly when one flag is given without the other: a key with no endpoint
  // gives false != true and is refused.
  if (opts.api_key.empty() != opts.endpoint.empty()) {
    return Failf("integration API mode requires both --api-key and --endpoint");
  }
  if (opts.api_key.empty()) return {};
  if (Status checked = utils::CheckSecret(opts.api_key); !checked) {
    return Fail(Wrap(checked.error(), "invalid --api-key"));
  }
  return {};
}

// The client of the call: one for the integration key, or the shared one of
// the logged-in user.
Result<api::Client> ChooseClient(const Command& cmd, const ApplyCmdOpts& opts) {
  const std::shared_ptr<api::Client> shared = api::FromContext(cmd.Context());
  if (!opts.api_key.empty()) return shared->WithIntegrationAPIKey(opts.endpoint, opts.api_key);
  // The account itself is not used; asking for it turns a missing login into an error before
  // anything is sent.
  if (auto account = config::AccountStoreFromContext(cmd.Context())->ActiveAccount(); !account) {
    return Fail(account.error());
  }
  return *shared;
}

}  // namespace

std::unique_ptr<Command> ApplyCommand() {
  auto opts = std::make_shared<ApplyCmdOpts>();
  auto apply = std::make_unique<Command>("apply -f <file>");
  // The flags below keep pointers into opts, so it has to live as long as the command does.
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
  apply->SetPreRun([opts](Command&, const std::vector<std::string>&) { return CheckIntegrationFlags(*opts); });
  apply->SetRun([opts](Command& cmd, const std::vector<std::string>& args) { return ApplyMain(cmd, *opts, args); });
  return apply;
}

Result<std::vector<std::string>> ResolveBlueprintPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> resolved;
  // The set answers "seen before?" while the vector keeps the order of first mention: b.yaml
  // followed by a pattern matching a.yaml and b.yaml gives b.yaml, a.yaml. Paths are compared as
  // text, so "a.yaml" and "./a.yaml" count as two.
  std::set<std::string, std::less<>> seen;
  auto add = [&](const std::string& path) {
    if (seen.insert(path).second) resolved.push_back(path);
  };
  for (const std::string& path : paths) {
    if (!IsPattern(path)) {
      add(path);
      continue;
    }
    auto matches = Glob(path);
    if (!matches) return Fail(Wrapf(matches.error(), "invalid glob pattern {}", text::Quote(path)));
    if (matches->empty()) return Failf("no files matched pattern {}", text::Quote(path));
    for (const std::string& match : *matches) add(match);
  }
  return resolved;
}

Status ApplyMain(Command& cmd, const ApplyCmdOpts& opts, const std::vector<std::string>& args) {
  std::vector<std::string> paths = opts.paths;
  paths.insert(paths.end(), args.begin(), args.end());
  auto resolved = ResolveBlueprintPaths(paths);
  if (!resolved) return Fail(resolved.error());
  // Tested on the resolved list, so --name is accepted with a pattern that matches one file, or
  // with the same path given twice.
  if (!opts.name.empty() && resolved->size() > 1) {
    return Failf(
        "--name cannot be used when multiple blueprint files match; the name is derived from each filename instead");
  }
  for (const std::string& path : *resolved) {
    if (auto st = ApplyBlueprintMain(cmd, path, opts); !st) return Fail(Wrap(st.error(), path));
    // Logged per file, so after a later failure the output still shows which files went through.
    logger::Info("Successfully applied blueprint: {}", path);
  }
  return {};
}

Status ApplyBlueprintMain(Command& cmd, const std::string& path, const ApplyCmdOpts& opts) {
  // Name and read failures come before a missing login.
  auto name = BlueprintName(path, opts.name);
  if (!name) return Fail(name.error());
  const task::Context& ctx = cmd.Context().Task();
  auto content = ReadBlueprint(ctx, path);
  if (!content) return Fail(content.error());
  auto text = InterpolateBlueprint(*content);
  if (!text) return Fail(text.error());
  auto client = ChooseClient(cmd, opts);
  if (!client) return Fail(client.error());
  if (auto applied = client->ApplyBlueprint(ctx, *text, *name); !applied) {
    return Fail(Wrap(applied.error(), "failed to apply blueprint"));
  }
  return {};
}

}  // namespace korvel::cli::cmd::apply
