/*
 * Turns a portal host as given into a base address, then joins base, path and query into a request
 * address. The functions are plain string work with no shared state, and the base rules all rest
 * on cutting a single trailing slash at a time. BuildURL runs the parse checks when it must take
 * the address apart to merge a query into it.
 */
#include "cli/internal/api/url.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "lib/http/query.h"
#include "lib/text/quote.h"
#include "lib/text/strings.h"

namespace korvel::cli::api {
namespace {

bool HasScheme(std::string_view text) { return text.starts_with("http://") || text.starts_with("https://"); }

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
    // Without a "?" query is npos, so the test fails and the escape is checked; behind a "#" that
    // follows the query, checking resumes.
    if (i > query && (hash == std::string_view::npos || i < hash)) continue;
    if (i + 2 >= address.size() || !std::isxdigit(static_cast<unsigned char>(address[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(address[i + 2]))) {
      // Quotes at most three characters: "%zz" for "/%zzapi", or just "%4" when the address ends
      // there.
      const std::size_t end = std::min(address.size(), i + 3);
      return Failf("parse {}: invalid URL escape {}", text::Quote(address),
                   text::Quote(address.substr(i, end - i)));
    }
    i += 2;
  }
  return {};
}

}  // namespace

std::string CutOneSlash(std::string text) {
  if (!text.empty() && text.back() == '/') text.pop_back();
  return text;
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
  // The fragment comes off before the query is looked for, so a "?" inside it is not taken for the
  // start of a query.
  if (const std::size_t hash = address.find('#'); hash != std::string::npos) {
    fragment = address.substr(hash);
    address.resize(hash);
  }
  std::string existing;
  if (const std::size_t mark = address.find('?'); mark != std::string::npos) {
    existing = address.substr(mark + 1);
    address.resize(mark);
  }
  auto values = http::ParseQuery(existing);
  // Assigns a whole new list, so a=2&a=3 with a given "new" leaves a single a=new.
  for (const auto& [key, value] : query) values[key] = {value};
  std::string encoded;
  for (const auto& [key, list] : values) {
    for (const std::string& value : list) {
      if (!encoded.empty()) encoded += "&";
      encoded += http::QueryEscape(key) + "=" + http::QueryEscape(value);
    }
  }
  // query holds at least one key here, so encoded is not empty and the "?" never stands alone.
  return address + "?" + encoded + fragment;
}

}  // namespace korvel::cli::api
