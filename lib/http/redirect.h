// The rules of following a redirect, as a browser-like client does: which
// answers are redirects, where they lead, what the next request keeps.
#pragma once

#include <string_view>

#include "lib/errors/errors.h"
#include "lib/http/http.h"

namespace korvel::http {

// The most redirects one request follows; the next one fails it.
inline constexpr int kMaxRedirects = 10;

// 301, 302, 303, 307 and 308: the answers whose Location is followed.
bool IsRedirect(long status);

// The request that follows `current` after a redirect of `status` to
// `location` (absolute or relative to current.url):
// - only to http or https, and never from https down to http;
// - 301, 302 and 303 turn any method but GET and HEAD into a GET without
//   a body; 307 and 308 repeat the method and the body;
// - the session goes on only within the origin (scheme, host and port, the
//   default port when none is written) and up from http to https on the same
//   host and the default ports: anywhere else the credentials
//   (Authorization, Cookie, X-CSRF-Token) are left out, and a 307 or 308
//   that would repeat a body there is refused.
// A refusal reads as the cause only; the caller names the request.
Result<Request> FollowRedirect(const Request& current, long status, std::string_view location);

}  // namespace korvel::http
