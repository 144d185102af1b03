// The canonical portal address that login stores as the account's host.
#include "cli/cmd/auth/login.h"
#include "lib/text/strings.h"

namespace korvel::cli::cmd::auth {
namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool ValidEscapes(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) return false;
    i += 2;
  }
  return true;
}

// The authority checks of Go's url.Parse that a typed address can fail.
bool ValidAuthority(std::string_view authority) {
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.find_first_of(" <>\"{}|\\^`") != std::string_view::npos) return false;
  std::string_view port;
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    port = authority.substr(close + 1);
    if (!port.empty() && !port.starts_with(":")) return false;
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    port = authority.substr(colon);
  }
  if (!port.empty()) {
    for (char c : port.substr(1)) {
      if (c < '0' || c > '9') return false;
    }
  }
  return ValidEscapes(authority);
}

}  // namespace

std::string NormalizeEndpoint(std::string_view text) {
  std::string address(text::TrimSpace(text));
  if (address.empty()) return address;
  if (address.back() == '/') address.pop_back();
  if (!address.starts_with("http://") && !address.starts_with("https://")) address = "https://" + address;

  for (char c : address) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return address;
  }
  const size_t scheme_end = address.find("://") + 3;
  std::string_view rest = std::string_view(address).substr(scheme_end);
  std::string_view fragment;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  std::string_view query;
  bool has_query = false;
  if (auto mark = rest.find('?'); mark != std::string_view::npos) {
    query = rest.substr(mark + 1);
    rest = rest.substr(0, mark);
    has_query = true;
  }
  const size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  std::string path(slash == std::string_view::npos ? std::string_view() : rest.substr(slash));
  if (!ValidAuthority(authority) || !ValidEscapes(path) || !ValidEscapes(fragment)) return address;

  if (path.ends_with("/api")) path.resize(path.size() - 4);
  if (path.ends_with("/auth")) path.resize(path.size() - 5);

  std::string out = address.substr(0, scheme_end) + std::string(authority) + path;
  if (has_query) out += "?" + std::string(query);
  if (!fragment.empty()) out += "#" + std::string(fragment);
  if (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace korvel::cli::cmd::auth
