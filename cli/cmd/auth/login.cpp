#include "cli/cmd/auth/login.h"

#include <algorithm>
#include <cstdlib>

#include "cli/cmd/auth/auth.h"
#include "cli/internal/api/client.h"
#include "cli/internal/companion/companion.h"
#include "cli/internal/config/accounts.h"
#include "cli/internal/logger/logger.h"
#include "lib/term/widgets.h"
#include "lib/text/quote.h"
#include "lib/text/strings.h"

namespace korvel::cli::cmd::auth {

using cmdline::Command;

namespace {

constexpr const char* kTokenUserID = "token_user";
constexpr const char* kEndpointExample = "https://portal.example.com 或 http://192.168.1.10:3000";

Result<std::string> AskEndpoint(const config::AccountStore& store) {
  term::InputOptions input{.title = "请输入 Korvel 访问入口地址 (Entry URL)",
                           .placeholder = std::string("例如: ") + kEndpointExample};
  if (auto active = store.Accounts.find(store.ActiveUserID);
      !store.ActiveUserID.empty() && active != store.Accounts.end()) {
    input.value = active->second.Host;
  }
  return term::Input(input, task::Context::Background());
}

// Every request carries the session token twice, as "Authorization: Bearer
// <token>" and as the session cookie, and the portal may read either: a
// token counts only when both carry the same bytes. A control character
// cannot travel in a header at all: it is refused here rather than stored to
// fail every later command. A blank or a byte beyond ASCII, and the '"', ';',
// '\' and ',' of a cookie's syntax (RFC 6265, 4.1.1), are dropped or quoted
// by the cookie while the Bearer header carries them: two credentials in one
// request.
Status CheckToken(std::string_view token) {
  const auto sendable = [](char c) { return c > ' ' && c < 0x7f && c != '"' && c != ';' && c != '\\' && c != ','; };
  const std::size_t at = std::find_if_not(token.begin(), token.end(), sendable) - token.begin();
  if (at == token.size()) return {};
  const std::string_view bad = token.substr(at, 1);
  if (text::FindAsciiControl(bad) == 0) {
    return Failf("凭据 (Token) 含有控制字符 ({})，请检查后重试", text::EscapeControls(bad));
  }
  if (bad.front() > ' ' && bad.front() < 0x7f) {
    return Failf("凭据 (Token) 含有无法放入会话 Cookie 的字符 ({})，请检查后重试", bad);
  }
  return Failf("凭据 (Token) 含有可见 ASCII 以外的字符 ({})，请检查后重试", text::EscapeControls(bad));
}

// `--token "$(cat token.txt)"` keeps the CR of a CRLF file, so white space
// around the token goes; the rest is checked as every token is.
Result<std::string> CleanToken(std::string_view given) {
  const std::string_view token = text::TrimSpace(given);
  if (token.empty()) return Failf("凭据 (Token) 不能为空");
  if (auto st = CheckToken(token); !st) return Fail(st.error());
  return std::string(token);
}

Status TokenLogin(config::AccountStore& store, const std::string& endpoint, std::string_view given) {
  auto token = CleanToken(given);
  if (!token) return Fail(token.error());
  config::Account account;
  account.UserID = kTokenUserID;
  account.Host = endpoint;
  account.SessionToken = std::move(*token);
  store.Accounts[kTokenUserID] = std::move(account);
  store.ActiveUserID = kTokenUserID;
  if (auto st = store.Save(); !st) return Fail(Wrap(st.error(), "保存配置失败"));
  logger::Success("✓ 凭据保存成功！当前目标网关: {}", endpoint);
  return {};
}

// A bare token in the callback is not bound to this login the way a code is
// bound to its verifier (any local process can reach the callback port), so it
// counts only once the portal says whose it is.
Result<ExchangedSession> VerifyCallbackToken(const task::Context& ctx, const std::string& endpoint,
                                             const std::string& token) {
  if (token.empty()) return Failf("未能获取有效的授权凭据");
  // Checked before the portal is asked with it: that request would carry it two ways too.
  if (auto st = CheckToken(token); !st) return Fail(st.error());
  auto client = api::InitClient(endpoint, token, "");
  if (!client) return Fail(client.error());
  auto profile = client->GetUserProfile(ctx);
  if (!profile) return Fail(Wrap(profile.error(), "浏览器回调中的会话凭据未通过门户校验，请重新登录"));
  return ExchangedSession{.SessionToken = token,
                          .UserID = std::to_string(profile->Id),
                          .Username = profile->Username,
                          .Name = profile->Fullname,
                          .Email = profile->Email};
}

}  // namespace

std::unique_ptr<Command> LoginCmd() {
  auto opts = std::make_shared<LoginCmdOpts>();
  auto login = std::make_unique<Command>("login [entry-url]");
  login->KeepAlive(opts);
  login->SetShort("登录到 Korvel 用户门户");
  login->SetLong("连接到您的私有化 Korvel 零信任访问控制网关，完成工作站设备接入授权。");
  login->SetArgs(cmdline::MaximumNArgs(1));
  login->Flags().StringVar(&opts->endpoint, "endpoint", 'e', "",
                           std::string("Korvel 用户门户访问地址 (例如: ") + kEndpointExample + ")");
  login->Flags().StringVar(&opts->token, "token", 0, "",
                           "直接使用个人访问凭据 (Token) 静默登录 (用于无桌面服务器/CI环境)");
  login->SetRun([opts](Command& cmd, const std::vector<std::string>& args) {
    if (!args.empty()) opts->endpoint = args[0];
    return LoginMain(cmd, *opts);
  });
  return login;
}

Status LoginMain(Command& cmd, const LoginCmdOpts& opts) {
  if (auto st = companion::GuardMutatingAuth(cmd.Context()); !st) {
    logger::Error("{}", st.error().What());
    return st;
  }
  std::shared_ptr<config::AccountStore> store = config::AccountStoreFromContext(cmd.Context());

  std::string endpoint = opts.endpoint;
  if (endpoint.empty()) {
    if (const char* env = std::getenv("KORVEL_ENDPOINT"); env != nullptr) endpoint = env;
  }
  if (endpoint.empty()) {
    auto typed = AskEndpoint(*store);
    if (!typed) return Fail(typed.error());
    endpoint = *typed;
  }
  auto portal = PortalAddress(endpoint);
  if (!portal) return Fail(portal.error());
  endpoint = std::move(*portal);

  if (!opts.token.empty()) return TokenLogin(*store, endpoint, opts.token);

  const task::Context& ctx = cmd.Context().Task();
  auto callback = LoginWithLoopback(ctx, endpoint);
  if (!callback) {
    logger::Error("登录失败: {}", callback.error().What());
    return Fail(callback.error());
  }
  const bool with_code = !callback->Code.empty();
  auto session = with_code ? ExchangeCode(ctx, endpoint, *callback)
                           : VerifyCallbackToken(ctx, endpoint, callback->Token);
  if (!session) return Fail(session.error());
  if (auto st = CheckToken(session->SessionToken); !st) return Fail(st.error());

  config::Account account;
  account.UserID = session->UserID;
  account.Host = endpoint;
  account.Email = session->Email;
  account.Username = session->Username;
  account.Name = session->Name;
  account.SessionToken = session->SessionToken;
  store->Accounts[account.UserID] = account;
  store->ActiveUserID = account.UserID;
  if (auto st = store->Save(); !st) {
    logger::Error("保存配置失败: {}", st.error().What());
    return st;
  }

  logger::Info("");
  logger::Success(with_code ? "✓ 终端设备接入授权成功！(PKCE 安全验签通过)" : "✓ 终端设备接入授权成功！");
  // The portal's values are one line each: a line feed in one would print a
  // line of the portal's choosing.
  using text::EscapeControls;
  logger::Info("  当前用户: {} ({})", EscapeControls(session->Name), EscapeControls(session->Username));
  if (!session->Email.empty()) logger::Info("  邮箱账号: {}", EscapeControls(session->Email));
  logger::Info("  网关地址: {}", EscapeControls(endpoint));
  if (!session->VirtualIP.empty()) logger::Info("  分配内网虚拟 IP: {}", EscapeControls(session->VirtualIP));
  logger::Info("");
  return {};
}

}  // namespace korvel::cli::cmd::auth
