/*
 * Makes another logged-in account the active one. SwitchMain picks the account by flags or through
 * SelectAccountForm, points the store and the API client at it, saves, stops the engine of the old
 * connection and then asks the portal for the user's names. The save is the turning point:
 * failures before it, or of it, end the command with an error, while later trouble with the engine
 * or the portal gives a warning and the switch stands. The completions read the same store through
 * CompleteFrom.
 */
#include "cli/cmd/switch/switch.h"

#include <algorithm>
#include <set>

#include "cli/internal/api/client.h"
#include "cli/internal/api/url.h"
#include "cli/internal/companion/companion.h"
#include "cli/internal/logger/logger.h"
#include "cli/internal/utils/display.h"

namespace korvel::cli::cmd::switchcmd {

using cmdline::Command;

namespace {

// Prints the error and returns it as the command's result. The prefix goes into the printed line
// alone; the caller gets the error as it was. Printing has to come before the move, which empties
// the error.
Status ErrorLine(Error error, std::string_view prefix = "") {
  logger::Error("Error: {}{}", prefix, error.What());
  return Fail(std::move(error));
}

// Asks the engine to exit when its status names kEngineAgent. An engine that is not running, gives
// no readable status or belongs to another agent is left alone. A failed exit is a warning, as the
// new account is already saved by then.
void StopOldEngine(const tunnel::Client& engine) {
  if (!engine.IsRunning()) return;
  auto status = engine.GetStatus();
  if (!status || status->Agent != tunnel::kEngineAgent) return;
  logger::Info("关闭正在运行中的旧网络连接...");
  if (auto exited = engine.Exit(); !exited) {
    logger::Warning("关闭网络隧道失败: {}；如有必要请手动重启。", exited.error().What());
  }
}

// Offers one field of the logged-in accounts. The prefix is compared by case, and a value is
// entered in seen once it matches, so an e-mail used on two hosts is offered once.
cmdline::Completions CompleteFrom(const Command& cmd, std::string_view typed,
                                  const std::string& (*field)(const config::Account&)) {
  cmdline::Completions out{.directive = cmdline::CompletionDirective::kNoFileComp};
  std::shared_ptr<config::AccountStore> store = cmd.Context().Value<config::accountStoreKey>();
  // Completion can run on a command whose context holds no store; that gives no candidates and no
  // error.
  if (store == nullptr) return out;
  std::set<std::string> seen;
  for (const config::Account& account : store->AvailableAccounts()) {
    const std::string& value = field(account);
    if (value.starts_with(typed) && seen.insert(value).second) out.candidates.push_back(value);
  }
  return out;
}

}  // namespace

std::unique_ptr<Command> SwitchCmd() {
  auto opts = std::make_shared<SwitchCmdOpts>();
  auto sw = std::make_unique<Command>("switch");
  // The flags write through raw pointers into opts, so it has to live as long as the command.
  sw->KeepAlive(opts);
  sw->SetShort("切换当前活跃账号");
  sw->SetLong("列出已登录的所有账号并交互式选择切换当前活跃账号。");
  sw->Flags().StringVar(&opts->account, "account", 'a', "", "指定切换的目标账号邮箱");
  sw->Flags().StringVar(&opts->host, "host", 0, "", "目标账号所属的 Korvel 门户主机地址");
  (void)sw->Flags().SetCompletion("account", CompleteAccountFlag);
  (void)sw->Flags().SetCompletion("host", CompleteHostFlag);
  sw->SetRun([opts](Command& cmd, const std::vector<std::string>&) { return SwitchMain(cmd, *opts); });
  return sw;
}

Result<config::Account> SelectAccountForm(const std::vector<config::Account>& candidates, const std::string& host,
                                          const SwitchEnv& env) {
  // The form returns an index into its labels, which are built from shown in the same order. With
  // accounts 1, 2 and 3 and a host that fits 2 and 3, index 1 means account 3; looked up in
  // candidates it would be account 2.
  std::vector<config::Account> shown;
  for (const config::Account& account : candidates) {
    if (host.empty() || account.Host == host) shown.push_back(account);
  }
  if (shown.empty()) return Failf("没有找到符合条件的账号");
  if (shown.size() == 1) return shown.front();

  term::SelectOptions form{.title = "请选择要切换的活跃账号"};
  for (const config::Account& account : shown) form.labels.push_back(utils::AccountDisplayNameWithHost(account));
  auto chosen = env.select(form);
  if (!chosen) return Fail(Wrap(chosen.error(), "选择账号表单运行失败"));
  return shown.at(*chosen);
}

Status SwitchMain(Command& cmd, const SwitchCmdOpts& opts, const SwitchEnv& env) {
  // Comes before anything is read or changed, so a refusal leaves store, client and engine as they
  // were.
  if (auto st = companion::GuardMutatingAuth(cmd.Context()); !st) {
    logger::Error("{}", st.error().What());
    return st;
  }
  std::shared_ptr<config::AccountStore> store = config::AccountStoreFromContext(cmd.Context());
  const std::vector<config::Account> candidates = store->AvailableAccounts();
  if (candidates.empty()) return ErrorLine(MakeError("当前未登录任何账号，请先使用 'korvel login' 进行登录"));

  config::Account chosen;
  if (!opts.account.empty()) {
    // E-mail and host must match exactly. Without a host the first account with the e-mail is
    // taken, even if several hosts have one.
    auto match = std::find_if(candidates.begin(), candidates.end(), [&](const config::Account& a) {
      return a.Email == opts.account && (opts.host.empty() || a.Host == opts.host);
    });
    if (match == candidates.end()) return ErrorLine(MakeError("未找到匹配该条件的账号"));
    chosen = *match;
  } else {
    auto selected = SelectAccountForm(candidates, opts.host, env);
    if (!selected) return ErrorLine(selected.error(), "选择账号失败: ");
    chosen = std::move(*selected);
  }

  // Kept so that a failed save puts the store in memory back to the account that is still active
  // on disk.
  const std::string previous = store->ActiveUserID;
  store->ActiveUserID = chosen.UserID;
  std::shared_ptr<api::Client> client = api::FromContext(cmd.Context());
  // An account without a host leaves the client's address as it is.
  if (!chosen.Host.empty()) client->SetBaseURL(api::InitClientBaseURL(chosen.Host));
  client->SetToken(chosen.SessionToken);
  if (auto st = store->Save(); !st) {
    store->ActiveUserID = previous;
    return ErrorLine(st.error(), "保存账号信息失败: ");
  }

  // Runs after the save, so a switch that could not be stored does not cut the running connection.
  StopOldEngine(env.engine);

  const task::Context& ctx = cmd.Context().Task();
  auto healthy = client->CheckHealth(ctx);
  // A failed check and an answer of "not healthy" are treated alike: the switch is kept and the
  // command succeeds.
  if (!healthy || !*healthy) {
    logger::Warning("服务端当前不可达，账号已在本地切换，但尚未完成云端验证。");
    logger::Success("已切换活跃账号至: {}", utils::AccountDisplayNameWithHost(chosen));
    return {};
  }
  auto profile = client->GetUserProfile(ctx);
  if (!profile) {
    logger::Warning("获取用户数据失败: {}。账号已在本地切换，若凭证失效请重新登录。", profile.error().What());
    logger::Success("已切换活跃账号至: {}", utils::AccountDisplayNameWithHost(chosen));
    return {};
  }
  // With both names empty there is nothing to store. Otherwise the account is read again, so the
  // last line is built from the updated record; find adds no empty account if the id is gone.
  if (!profile->Username.empty() || !profile->Fullname.empty()) {
    (void)store->UpdateAccountUserInfo(chosen.UserID, profile->Username, profile->Fullname);
    if (auto it = store->Accounts.find(chosen.UserID); it != store->Accounts.end()) chosen = it->second;
  }
  logger::Success("成功切换至活跃账号: {}", utils::AccountDisplayNameWithHost(chosen));
  return {};
}

cmdline::Completions CompleteAccountFlag(Command& cmd, const std::vector<std::string>&, std::string_view to_complete) {
  // The return type is spelled out because a plain lambda would return a copy and not fit
  // CompleteFrom's function pointer.
  return CompleteFrom(cmd, to_complete, [](const config::Account& a) -> const std::string& { return a.Email; });
}

cmdline::Completions CompleteHostFlag(Command& cmd, const std::vector<std::string>&, std::string_view to_complete) {
  return CompleteFrom(cmd, to_complete, [](const config::Account& a) -> const std::string& { return a.Host; });
}

}  // namespace korvel::cli::cmd::switchcmd
