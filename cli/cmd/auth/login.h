// The pieces of `login`: the portal address, PKCE, the browser round trip
// with its loopback callback, and the code exchange.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/task/context.h"

namespace korvel::cli::cmd::auth {

// What the loopback callback hands to the waiting login. At least one of
// code and token is not empty.
struct WebAuthResult {
  std::string Code;
  std::string Verifier;
  std::string Token;
};

// The canonical portal address: trimmed, one trailing "/" cut, "https://"
// unless it has the scheme http or https (in any letter case; kept in lower
// case), a final "/api" and then "/auth" cut from the path.
std::string NormalizeEndpoint(std::string_view text);
// NormalizeEndpoint, refusing what reaches no portal: "门户地址不能为空" for
// nothing, "门户地址无效: <text> (...)" for an address with user information
// (shown as "***"), without a host name or address, with a port outside
// 1-65535, one that does not parse (blanks in the host, a scheme other than
// http or https), or one with a query or a fragment.
Result<std::string> PortalAddress(std::string_view text);

// 32 random bytes as unpadded base64url (43 characters).
Result<std::string> GenerateCodeVerifier();
// Unpadded base64url of the verifier's SHA-256 (43 characters).
std::string ComputeCodeChallenge(std::string_view verifier);

// The host name, or "Korvel-CLI" when it cannot be read.
std::string GetDeviceName();

// Starts the system browser on url: BROWSER, else xdg-open, else
// sensible-browser, each looked up on the caller's PATH and given the address
// as its one argument (no shell). Does not wait for the browser.
Status OpenBrowser(const std::string& url);

struct LoopbackOptions {
  std::chrono::milliseconds timeout = std::chrono::minutes(5);
  // Opens the login address; called on a task of its own, its error ignored.
  std::function<Status(const std::string& url)> open_browser = OpenBrowser;
};

// Serves the callback on 127.0.0.1, sends the user to the portal's login page
// and waits for the first callback, the time-out or the context's end.
Result<WebAuthResult> LoginWithLoopback(const task::Context& ctx, const std::string& endpoint,
                                        const LoopbackOptions& options = {});

// The pages the browser shows after the callback.
std::string SuccessPage();
// The failure page with error_text (HTML-escaped) in place of its placeholder.
std::string FailurePage(std::string_view error_text);
// &, ', <, > and " as character entities.
std::string EscapeHTML(std::string_view text);

// What the code exchange gives for the account record.
struct ExchangedSession {
  std::string SessionToken;
  std::string UserID;
  std::string Username;
  std::string Name;
  std::string Email;
  std::string VirtualIP;
};

// POSTs the code and verifier to "<endpoint>/api/auth/client/exchange-token".
Result<ExchangedSession> ExchangeCode(const task::Context& ctx, const std::string& endpoint,
                                      const WebAuthResult& result);

}  // namespace korvel::cli::cmd::auth
