// The browser round trip: a callback listener on 127.0.0.1, the portal's
// login page in the browser, and a wait for the first callback.
#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "cli/cmd/auth/callback_server.h"
#include "cli/cmd/auth/login.h"
#include "cli/internal/api/url.h"
#include "cli/internal/logger/logger.h"
#include "lib/http/query.h"
#include "lib/text/quote.h"

namespace korvel::cli::cmd::auth {
namespace {

constexpr std::string_view kNoCredentialText = "浏览器回调未包含有效的授权凭据";

// The first outcome of any callback; later ones are dropped, never waited on.
class Outcome {
 public:
  void Offer(Result<WebAuthResult> outcome) {
    {
      std::lock_guard lock(mu_);
      if (outcome_) return;
      outcome_ = std::move(outcome);
    }
    cv_.notify_all();
  }
  void Wake() {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  }
  // The outcome, or nullopt when the deadline passed or ctx ended first.
  std::optional<Result<WebAuthResult>> Wait(const task::Context& ctx, task::Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return outcome_.has_value() || ctx.Done(); });
    return outcome_;
  }

 private:
  std::mutex mu_;  // a leaf lock: nothing is called while it is held
  std::condition_variable cv_;
  std::optional<Result<WebAuthResult>> outcome_;
};

std::string First(const CallbackRequest& request, const std::string& key) {
  auto it = request.query.find(key);
  return it == request.query.end() || it->second.empty() ? "" : it->second.front();
}

}  // namespace

Result<WebAuthResult> LoginWithLoopback(const task::Context& ctx, const std::string& endpoint,
                                        const LoopbackOptions& options) {
  auto verifier = GenerateCodeVerifier();
  if (!verifier) return Fail(Wrap(verifier.error(), "生成 PKCE 密钥失败"));
  const std::string challenge = ComputeCodeChallenge(*verifier);

  auto outcome = std::make_shared<Outcome>();
  auto handler = [outcome, verifier = *verifier](const CallbackRequest& request) {
    const std::string code = First(request, "code");
    const std::string token = First(request, "token");
    if (!code.empty() || !token.empty()) {
      outcome->Offer(WebAuthResult{code, verifier, token});
      return CallbackReply{.status = 200, .body = SuccessPage()};
    }
    std::string error_text = First(request, "error");
    if (error_text.empty()) error_text = kNoCredentialText;
    // The portal's text, escaped as every server message in an error line.
    outcome->Offer(Fail(Errorf("授权失败: {}", text::EscapeControls(error_text))));
    return CallbackReply{.status = 400, .body = FailurePage(error_text)};
  };
  // Destroyed on every way out: shut down with 2 s for a page still being sent.
  auto server = CallbackServer::Start("/callback", handler);
  if (!server) return Fail(Wrap(server.error(), "启动本地回环监听失败"));

  const std::string redirect = fmt::format("http://127.0.0.1:{}/callback", (*server)->port());
  std::string base = endpoint;
  if (!base.empty() && base.back() == '/') base.pop_back();
  const std::string login_url =
      fmt::format("{}/login?redirect_uri={}&code_challenge={}&code_challenge_method=S256&device_name={}", base,
                  http::QueryEscape(redirect), http::QueryEscape(challenge), http::QueryEscape(GetDeviceName()));

  logger::Info("");
  logger::Info("正在通过系统默认浏览器打开 Korvel 企业门户...");
  logger::Info("若浏览器未自动弹出，请手动复制以下地址访问：");
  logger::Info("  {}", login_url);
  logger::Info("");
  logger::Info("正在等待浏览器完成登录授权...");

  // The printed address is the fallback, so the opener's failure is ignored.
  std::jthread opener([open = options.open_browser, login_url] { (void)open(login_url); });

  auto wake = ctx.AfterCancel([outcome] { outcome->Wake(); });
  auto got = outcome->Wait(ctx, task::Clock::now() + options.timeout);
  if (got) return std::move(*got);
  if (ctx.Done()) return Fail(ctx.ErrOrCancelled());
  return Failf("等待浏览器授权超时 (5分钟)，请在终端重试");
}

}  // namespace korvel::cli::cmd::auth
