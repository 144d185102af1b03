#include "lib/http/redirect.h"

#include <curl/curl.h>

#include <memory>

#include "lib/text/quote.h"
#include "lib/text/strings.h"

namespace korvel::http {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

std::string Part(CURLU* url, CURLUPart part, unsigned int flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

// Names of the headers that carry who we are, or that a site checks to tell
// our requests from forged ones: none of them may reach another origin.
bool IsCredential(std::string_view name) {
  const std::string lower = text::ToLowerAscii(name);
  return lower == "authorization" || lower == "cookie" || lower == "x-csrf-token";
}

// Scheme, host and port, the port filled in when the address leaves it out
// (RFC 6454: an origin is the three together).
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;

  static Origin Of(CURLU* url) {
    return {text::ToLowerAscii(Part(url, CURLUPART_SCHEME)), text::ToLowerAscii(Part(url, CURLUPART_HOST)),
            Part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  }
  bool operator==(const Origin&) const = default;
};

// Whether the session may follow the request from one origin to the other:
// only to its own origin, or up from plain http to https on the same host
// and the default ports (http://portal/ to https://portal/). Another port
// of the same host is another server, as curl holds since CVE-2022-27776;
// a subdomain is another host.
bool SessionMayFollow(const Origin& from, const Origin& to) {
  if (from == to) return true;
  return from.scheme == "http" && from.port == "80" && to.scheme == "https" && to.port == "443" &&
         from.host == to.host;
}

}  // namespace

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Result<Request> FollowRedirect(const Request& current, long status, std::string_view location) {
  Url url(curl_url());
  if (!url) return Failf("out of memory");
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, current.url.c_str(), 0); rc != CURLUE_OK) {
    return Failf("failed to parse URL {}: {}", text::Quote(current.url), curl_url_strerror(rc));
  }
  const Origin from = Origin::Of(url.get());

  // Set on the current address, a relative Location is resolved against it.
  const std::string target(location);
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, target.c_str(),
                                  CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE);
      rc != CURLUE_OK) {
    return Failf("failed to parse Location header {}: {}", text::Quote(location), curl_url_strerror(rc));
  }
  Request next = current;
  next.url = Part(url.get(), CURLUPART_URL);
  const std::string to_scheme = text::ToLowerAscii(Part(url.get(), CURLUPART_SCHEME));
  if (to_scheme != "http" && to_scheme != "https") {
    return Failf("refusing to follow the redirect to {}: only http and https are followed", text::Quote(next.url));
  }
  if (from.scheme == "https" && to_scheme == "http") {
    return Failf("refusing to follow the redirect to {}: from https to plain http", text::Quote(next.url));
  }

  if ((status == 301 || status == 302 || status == 303) && current.method != "GET" && current.method != "HEAD") {
    next.method = "GET";
  }
  if (status != 307 && status != 308) next.body.clear();
  if (SessionMayFollow(from, Origin::Of(url.get()))) return next;

  // A 307 or 308 repeats the request as it was: a POST's body (the login's
  // code with its verifier, which together are a login) is for its own
  // origin only.
  if ((status == 307 || status == 308) && !next.body.empty()) {
    return Failf("refusing to follow the redirect to {}: a {} would send the {} request's body to another origin",
                 text::Quote(next.url), status, next.method);
  }
  std::erase_if(next.headers, [](const auto& header) { return IsCredential(header.first); });
  return next;
}

}  // namespace korvel::http
