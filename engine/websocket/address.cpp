/*
 * Splits the server's base address with libcurl's URL parser and builds the token endpoint and the
 * websocket dial target from the parts. Both builders start with ParseUrl and put the same prefix
 * before its error. TokenURL appends to the normalised text, so a path prefix survives, while
 * WebSocketTarget takes just scheme, host and port and sets its own path.
 */
#include "engine/websocket/address.h"

#include <curl/curl.h>

#include <memory>

namespace korvel::engine::websocket::internal {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// The part, or empty when the address has none.
std::string Part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || !value) return {};
  std::string out(value);
  // libcurl allocated the string, so it is released with curl_free once copied.
  curl_free(value);
  return out;
}

std::string Escape(std::string_view value) {
  std::unique_ptr<char, decltype(&curl_free)> escaped(
      curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size())), &curl_free);
  return escaped ? std::string(escaped.get()) : std::string();
}

}  // namespace

Result<UrlParts> ParseUrl(std::string_view text) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return Failf("out of memory");
  // A string_view need not end in a null byte, which curl_url_set relies on.
  const std::string copy(text);
  // The flag admits schemes that this libcurl build cannot transfer itself.
  if (const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK)
    return Fail(Error(curl_url_strerror(rc)));
  UrlParts parts{.normalised = Part(url.get(), CURLUPART_URL),
                 .scheme = Part(url.get(), CURLUPART_SCHEME),
                 .user = Part(url.get(), CURLUPART_USER, CURLU_URLDECODE),
                 .password = Part(url.get(), CURLUPART_PASSWORD, CURLU_URLDECODE),
                 .host = Part(url.get(), CURLUPART_HOST),
                 .port = Part(url.get(), CURLUPART_PORT)};
  // "[::1]" becomes "::1"; WebSocketTarget puts the brackets back where they are needed.
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']')
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  return parts;
}

Result<std::string> TokenURL(std::string_view base_url) {
  auto url = ParseUrl(base_url);
  if (!url) return Fail(Wrap(url.error(), "failed to parse base URL"));
  std::string normalised = url->normalised;
  while (!normalised.empty() && normalised.back() == '/') normalised.pop_back();
  return normalised + "/api/client/token";
}

Result<DialTarget> WebSocketTarget(std::string_view base_url, std::string_view token, std::string_view client_type,
                                   std::string_view user_token) {
  auto url = ParseUrl(base_url);
  if (!url) return Fail(Wrap(url.error(), "failed to parse base URL"));
  if (url->host.empty()) return Fail(Wrap(Error("missing host"), "failed to parse WebSocket URL"));
  DialTarget target;
  target.tls = url->scheme != "http";
  target.host = url->host;
  // A colon in the host marks an IPv6 literal, which needs brackets to keep its port apart: "::1"
  // with port 9443 gives "[::1]:9443".
  const std::string bracketed = url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host;
  target.authority = url->port.empty() ? bracketed : bracketed + ":" + url->port;
  // The default port is filled in here but stays out of the authority.
  target.port = !url->port.empty() ? url->port : (target.tls ? "443" : "80");
  // Keys in sorted order.
  target.target = "/api/ws?clientType=" + Escape(client_type) + "&token=" + Escape(token);
  if (!user_token.empty()) target.target += "&userToken=" + Escape(user_token);
  return target;
}

}  // namespace korvel::engine::websocket::internal
