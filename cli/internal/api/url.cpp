#include "cli/internal/api/url.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "lib/text/quote.h"
#include "lib/text/strings.h"

namespace korvel::cli::api {
namespace {

std::string CutOneSlash(std::string text) {
  if (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

bool HasScheme(std::string_view text) { return text.starts_with("http://") || text.starts_with("https://"); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's url.QueryUnescape; nullopt for a bad escape.
std::optional<std::string> QueryUnescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%') {
      const int hi = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
      const int lo = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Go's url.ParseQuery as URL.Query() uses it: pairs split at "&", a pair
// with a bad escape or a ";" is dropped, values of one key kept in order.
std::map<std::string, std::vector<std::string>> ParseQuery(std::string_view query) {
  std::map<std::string, std::vector<std::string>> values;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const std::size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    values[*key].push_back(*value);
  }
  return values;
}

// The checks of Go's url.Parse that an address built from a portal host can
// fail: control characters anywhere and malformed percent escapes.
Status CheckParsable(std::string_view address) {
  for (char c : address) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      return Failf("parse {}: net/url: invalid control character in URL", text::Quote(address));
    }
  }
  // The query is not checked: bad pairs in it are only dropped.
  const std::size_t query = address.find('?');
  const std::size_t hash = address.find('#');
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (address[i] != '%') continue;
    if (i > query && (hash == std::string_view::npos || i < hash)) continue;
    if (i + 2 >= address.size() || HexValue(address[i + 1]) < 0 || HexValue(address[i + 2]) < 0) {
      const std::size_t end = std::min(address.size(), i + 3);
      return Failf("parse {}: invalid URL escape {}", text::Quote(address),
                   text::Quote(address.substr(i, end - i)));
    }
    i += 2;
  }
  return {};
}

}  // namespace

std::string QueryEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", b);
    }
  }
  return out;
}

std::string NormalizeBaseURL(std::string_view text) {
  std::string out(text::TrimSpace(text));
  if (out.empty()) return out;
  if (!HasScheme(out)) out = "https://" + out;
  return CutOneSlash(std::move(out));
}

std::string BuildAPIBaseURL(std::string_view text) {
  std::string out = CutOneSlash(NormalizeBaseURL(text));
  if (!out.ends_with("/api")) out += "/api";
  return out;
}

std::string InitClientBaseURL(std::string_view host) {
  std::string out(host);
  if (!HasScheme(out)) out = "https://" + out;
  out = CutOneSlash(std::move(out));
  if (!out.ends_with("/api")) out += "/api";
  return out;
}

Result<std::string> BuildURL(std::string_view base, std::string_view path,
                             const std::map<std::string, std::string>& query) {
  std::string address = CutOneSlash(std::string(base));
  if (!path.starts_with("/")) address += "/";
  address += path;
  if (query.empty()) return address;

  if (auto st = CheckParsable(address); !st) return Fail(st.error());
  std::string fragment;
  if (const std::size_t hash = address.find('#'); hash != std::string::npos) {
    fragment = address.substr(hash);
    address.resize(hash);
  }
  std::string existing;
  if (const std::size_t mark = address.find('?'); mark != std::string::npos) {
    existing = address.substr(mark + 1);
    address.resize(mark);
  }
  auto values = ParseQuery(existing);
  for (const auto& [key, value] : query) values[key] = {value};
  std::string encoded;
  for (const auto& [key, list] : values) {
    for (const std::string& value : list) {
      if (!encoded.empty()) encoded += "&";
      encoded += QueryEscape(key) + "=" + QueryEscape(value);
    }
  }
  return address + "?" + encoded + fragment;
}

}  // namespace korvel::cli::api
