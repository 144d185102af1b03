#include "engine/websocket/address.h"

#include <curl/curl.h>

#include <memory>

namespace korvel::engine::websocket::internal {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlString {
  char* text = nullptr;
  ~CurlString() { curl_free(text); }
};

Result<UrlHandle> ParseBase(std::string_view base_url) {
  UrlHandle url(curl_url());
  if (!url) return Failf("out of memory");
  const std::string text(base_url);
  const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Fail(Wrap(Error(curl_url_strerror(rc)), "failed to parse base URL"));
  return url;
}

// The part, or empty when the address has none.
std::string Part(CURLU* url, CURLUPart part) {
  CurlString value;
  if (curl_url_get(url, part, &value.text, 0) != CURLUE_OK || !value.text) return {};
  return value.text;
}

std::string Escape(std::string_view value) {
  std::unique_ptr<char, decltype(&curl_free)> escaped(
      curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size())), &curl_free);
  return escaped ? std::string(escaped.get()) : std::string();
}

}  // namespace

Result<std::string> TokenURL(std::string_view base_url) {
  auto url = ParseBase(base_url);
  if (!url) return Fail(url.error());
  std::string normalised = Part(url->get(), CURLUPART_URL);
  while (!normalised.empty() && normalised.back() == '/') normalised.pop_back();
  return normalised + "/api/client/token";
}

Result<DialTarget> WebSocketTarget(std::string_view base_url, std::string_view token, std::string_view client_type,
                                   std::string_view user_token) {
  auto url = ParseBase(base_url);
  if (!url) return Fail(url.error());
  DialTarget target;
  target.tls = Part(url->get(), CURLUPART_SCHEME) != "http";
  std::string host = Part(url->get(), CURLUPART_HOST);
  if (host.empty()) return Fail(Wrap(Error("missing host"), "failed to parse WebSocket URL"));
  const std::string port = Part(url->get(), CURLUPART_PORT);
  target.authority = port.empty() ? host : host + ":" + port;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  target.host = host;
  target.port = !port.empty() ? port : (target.tls ? "443" : "80");
  // Keys in sorted order.
  target.target = "/api/ws?clientType=" + Escape(client_type) + "&token=" + Escape(token);
  if (!user_token.empty()) target.target += "&userToken=" + Escape(user_token);
  return target;
}

}  // namespace korvel::engine::websocket::internal
