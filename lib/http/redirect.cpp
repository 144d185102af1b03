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

std::string Part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

// Names of the headers that carry who we are.
bool IsCredential(std::string_view name) {
  const std::string lower = text::ToLowerAscii(name);
  return lower == "authorization" || lower == "cookie";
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
  const std::string from_scheme = Part(url.get(), CURLUPART_SCHEME);
  const std::string from_host = text::ToLowerAscii(Part(url.get(), CURLUPART_HOST));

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
  if (text::ToLowerAscii(from_scheme) == "https" && to_scheme == "http") {
    return Failf("refusing to follow the redirect to {}: from https to plain http", text::Quote(next.url));
  }

  if ((status == 301 || status == 302 || status == 303) && current.method != "GET" && current.method != "HEAD") {
    next.method = "GET";
  }
  if (status != 307 && status != 308) next.body.clear();
  if (text::ToLowerAscii(Part(url.get(), CURLUPART_HOST)) != from_host) {
    std::erase_if(next.headers, [](const auto& header) { return IsCredential(header.first); });
  }
  return next;
}

}  // namespace korvel::http
