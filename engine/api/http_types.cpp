#include "engine/api/http_types.h"

#include <strings.h>

#include <nlohmann/json.hpp>

#include "engine/api/status_records.h"

namespace korvel::engine::api {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding with "+" as a blank; a malformed escape is kept as it is.
std::string Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
  }
  return "";
}

std::string QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string name = Unescape(pair.substr(0, eq));
    if (name == key) return eq == std::string_view::npos ? "" : Unescape(pair.substr(eq + 1));
  }
  return "";
}

HttpResponse JSONReply(int status, const nlohmann::ordered_json& value) {
  return {status, {{"Content-Type", "application/json"}}, Dump(value) + "\n"};
}

HttpResponse AcknowledgementReply(int status, const std::string& text) {
  return JSONReply(status, Acknowledgement(text));
}

HttpResponse ErrorReply(int status, const std::string& message) {
  return {status, {{"Content-Type", "text/plain; charset=utf-8"}}, message + "\n"};
}

}  // namespace korvel::engine::api
