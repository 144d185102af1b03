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
// - on another host the credentials (Authorization, Cookie) are left out.
// A refusal reads as the cause only; the caller names the request.
Result<Request> FollowRedirect(const Request& current, long status, std::string_view location);

}  // namespace korvel::http
