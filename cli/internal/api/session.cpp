/*
 * Puts the portal credentials of a session on an HTTP request and checks that they can travel in
 * headers. ApplyToRequest does no checking of its own, so CheckCredential belongs before it and
 * ValidateHeaderValues after it, on the finished headers. A session token takes precedence over an
 * API key.
 */
#include "cli/internal/api/session.h"

#include "lib/text/quote.h"
#include "lib/text/strings.h"

namespace korvel::cli::api {
namespace {

// Go's cookie writer: bytes that may not appear in a cookie value are
// dropped, and a value with a blank or a comma is quoted.
std::string SanitizeCookieValue(std::string_view value) {
  std::string out;
  bool quote = false;
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    // The value a;b c loses its semicolon and, because of the blank, ends up as "ab c" with the
    // quotes included.
    if (b < 0x20 || b >= 0x7f || c == '"' || c == ';' || c == '\\') continue;
    if (c == ' ' || c == ',') quote = true;
    out.push_back(c);
  }
  // The quotes are added after the filter, which would otherwise drop them.
  return quote ? "\"" + out + "\"" : out;
}

std::string SanitizeCookieName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = '-';
  }
  return out;
}

}  // namespace

// libcurl sends header values as they are; a line break in a token would add
// headers of its own. Go's transport refuses such a request, and so do we.
Status ValidateHeaderValues(const http::Request& request) {
  for (const auto& [name, value] : request.headers) {
    // The length 3 is spelled out because the set holds a NUL; a view built from the bare literal
    // would end before it and NUL would go unnoticed.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Failf("{} {}: invalid header field value for {}", http::MethodWord(request.method),
                   text::Quote(request.url), text::Quote(name));
    }
  }
  return {};
}

Status ClientSession::CheckCredential() const {
  const auto refuse = [](std::string_view value, std::string_view what, std::string_view advice) -> Status {
    const std::size_t at = text::FindAsciiControl(value);
    if (at == std::string_view::npos) return {};
    // Just the one control character is shown, escaped, so the credential itself doesn't reach the
    // error text.
    return Failf("{} holds a control character ({}){}", what, text::EscapeControls(value.substr(at, 1)), advice);
  };
  if (auto st = refuse(SessionToken, "the session token", "; run 'korvel login' again"); !st) return st;
  return refuse(APIKey, "the API key", "");
}

std::string ClientSession::SessionCookieNameOrDefault() const {
  return SessionCookieName.empty() ? std::string(kDefaultSessionCookieName) : SessionCookieName;
}

std::string ClientSession::CSRFValueOrDefault() const {
  return CSRFToken.empty() ? std::string(kCSRFMarker) : CSRFToken;
}

void ClientSession::ApplyToRequest(http::Request& request) const {
  SetHeader(request.headers, "X-CSRF-Token", CSRFValueOrDefault());
  if (HasSessionToken()) {
    // Cookie is appended, not set, so cookies already on the request stay; applying a session
    // twice would therefore send this one twice.
    request.headers.emplace_back(
        "Cookie", SanitizeCookieName(SessionCookieNameOrDefault()) + "=" + SanitizeCookieValue(SessionToken));
    SetHeader(request.headers, "Authorization", "Bearer " + SessionToken);
  } else if (HasAPIKey()) {
    SetHeader(request.headers, "Authorization", "Bearer " + APIKey);
  }
}

ClientSession NewUserClientSession(std::string session_token, std::string_view cookie_name,
                                   std::string_view csrf_value) {
  ClientSession session;
  session.Mode = std::string(kModeUser);
  session.SessionToken = std::move(session_token);
  session.SessionCookieName = cookie_name.empty() ? std::string(kDefaultSessionCookieName) : std::string(cookie_name);
  session.CSRFToken = csrf_value.empty() ? std::string(kCSRFMarker) : std::string(csrf_value);
  return session;
}

ClientSession NewIntegrationAPIKeySession(std::string api_key, std::string_view cookie_name,
                                          std::string_view csrf_value) {
  // Goes through the user session with an empty token to share its defaults. ApplyToRequest
  // chooses by the credential held, not by Mode.
  ClientSession session = NewUserClientSession("", cookie_name, csrf_value);
  session.Mode = std::string(kModeIntegrationAPIKey);
  session.APIKey = std::move(api_key);
  return session;
}

void SetHeader(http::Headers& headers, std::string_view name, std::string value) {
  const std::string lower = text::ToLowerAscii(name);
  // Header names ignore case, so setting "Authorization" also removes an earlier "authorization",
  // and every duplicate with it.
  std::erase_if(headers, [&](const auto& header) { return text::ToLowerAscii(header.first) == lower; });
  headers.emplace_back(std::string(name), std::move(value));
}

}  // namespace korvel::cli::api
