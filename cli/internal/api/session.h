// The credential a portal client carries and how it goes onto a request.
#pragma once

#include <string>
#include <string_view>

#include "engine/api/protocol.h"
#include "lib/http/http.h"

namespace korvel::cli::api {

// "user" (a logged-in user's session token) or "integration_api_key".
using ClientSessionMode = std::string;
inline constexpr std::string_view kModeUser = "user";
inline constexpr std::string_view kModeIntegrationAPIKey = "integration_api_key";

inline constexpr std::string_view kDefaultSessionCookieName = "korvel_entry_session";
// The anti-forgery header's value, shared with the engine's token request.
using engine::api::kCSRFMarker;

// A value copied into each client. The token and the key are never logged.
struct ClientSession {
  ClientSessionMode Mode;
  std::string SessionToken;
  std::string SessionCookieName;  // empty: kDefaultSessionCookieName
  std::string APIKey;
  std::string CSRFToken;  // empty: kCSRFMarker

  bool HasSessionToken() const { return !SessionToken.empty(); }
  bool HasAPIKey() const { return !APIKey.empty(); }
  std::string SessionCookieNameOrDefault() const;
  std::string CSRFValueOrDefault() const;

  // Fails when the token or the key holds a control character, which no
  // header can carry (a line break would even start a header of its own):
  // "the session token holds a control character (\x0d); run 'korvel login'
  // again". The credential itself is never shown.
  Status CheckCredential() const;

  // "X-CSRF-Token"; with a session token also its cookie and
  // "Authorization: Bearer <token>"; else with an API key only the bearer
  // header. Mode is not consulted.
  void ApplyToRequest(http::Request& request) const;
};

// Empty cookie name and CSRF value become the defaults.
ClientSession NewUserClientSession(std::string session_token, std::string_view cookie_name,
                                   std::string_view csrf_value);
ClientSession NewIntegrationAPIKeySession(std::string api_key, std::string_view cookie_name,
                                          std::string_view csrf_value);

// Fails, as Go's transport does, for a header value with a line break or a
// NUL: "Get \"<url>\": invalid header field value for \"<name>\"".
Status ValidateHeaderValues(const http::Request& request);

// Sets a header, replacing every earlier one of that name (any letter case).
void SetHeader(http::Headers& headers, std::string_view name, std::string value);

}  // namespace korvel::cli::api
