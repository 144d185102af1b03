// The canonical portal address that login stores as the account's host.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "cli/cmd/auth/login.h"
#include "lib/text/quote.h"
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

// The parts of an address that begins with a scheme and "://", split as
// Go's url.Parse splits them; nullopt where Go's parser would fail.
struct AddressParts {
  std::string_view scheme;  // with its "://"
  std::string_view authority;
  std::string path;
  std::optional<std::string_view> query;
  std::string_view fragment;
};

std::optional<AddressParts> SplitAddress(std::string_view address) {
  for (char c : address) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  AddressParts parts;
  const size_t scheme_end = address.find("://") + 3;
  parts.scheme = address.substr(0, scheme_end);
  std::string_view rest = address.substr(scheme_end);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    parts.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (auto mark = rest.find('?'); mark != std::string_view::npos) {
    parts.query = rest.substr(mark + 1);
    rest = rest.substr(0, mark);
  }
  const size_t slash = rest.find('/');
  parts.authority = rest.substr(0, slash);
  parts.path = std::string(slash == std::string_view::npos ? std::string_view() : rest.substr(slash));
  if (!ValidAuthority(parts.authority) || !ValidEscapes(parts.path) || !ValidEscapes(parts.fragment)) {
    return std::nullopt;
  }
  return parts;
}

// The address with "https://" in front unless it names http or https, in
// any letter case (schemes are case-free, RFC 3986 3.1); the scheme is kept
// in lower case.
std::string WithScheme(std::string_view text) {
  std::string address(text::TrimSpace(text));
  if (address.empty()) return address;
  if (address.back() == '/') address.pop_back();
  for (std::string_view scheme : {"http://", "https://"}) {
    if (text::ToLowerAscii(std::string_view(address).substr(0, scheme.size())) == scheme) {
      return std::string(scheme) + address.substr(scheme.size());
    }
  }
  return "https://" + address;
}

// Where the authority of a typed address is: after "://" when it has one,
// else from the start, up to the path, query or fragment.
std::pair<size_t, size_t> AuthoritySpan(std::string_view address) {
  const size_t scheme = address.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t end = std::min(address.find_first_of("/?#", start), address.size());
  return {start, end};
}

// The typed address as an error may show it: user information (a password,
// perhaps) is replaced by "***", and controls are escaped.
std::string Shown(std::string_view text) {
  std::string address(text::TrimSpace(text));
  const auto [start, end] = AuthoritySpan(address);
  if (auto at = std::string_view(address).substr(start, end - start).rfind('@'); at != std::string_view::npos) {
    address.replace(start, at, "***");
  }
  return text::EscapeControls(address);
}

bool HasUserInfo(std::string_view address) {
  const auto [start, end] = AuthoritySpan(address);
  return address.substr(start, end - start).find('@') != std::string_view::npos;
}

bool IsIPv4(std::string_view host) {
  in_addr ignored{};
  return inet_pton(AF_INET, std::string(host).c_str(), &ignored) == 1;
}

bool IsIPv6(std::string_view host) {
  in6_addr ignored{};
  return inet_pton(AF_INET6, std::string(host).c_str(), &ignored) == 1;
}

// One label of a host name (RFC 1123 2.1): letters, digits and inner
// hyphens, at most 63 of them; underscores, common in internal names, too.
// ASCII only, as every client of the portal address resolves it without an
// IDNA step: an international name is given in its "xn--" form.
bool IsLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// A host name, with one final dot at most, or a dotted IPv4 address: digits
// and dots alone are an address or nothing ("999.1.1.1" is no name).
bool IsHost(std::string_view host) {
  if (host.find_first_not_of("0123456789.") == std::string_view::npos) return IsIPv4(host);
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  for (size_t start = 0;;) {
    const size_t dot = host.find('.', start);
    if (!IsLabel(host.substr(start, dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// A host (a name, an IPv4 address or a bracketed IPv6 address) and, after a
// colon, a port from 1 to 65535; "ftp://h" made into "https://ftp://h" has
// the host "ftp" and an empty port.
bool Reachable(std::string_view authority) {
  std::string_view host = authority;
  std::optional<std::string_view> port;
  bool bracketed = false;
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    host = authority.substr(1, close - 1);
    bracketed = true;
    if (close + 1 < authority.size()) port = authority.substr(close + 2);
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (bracketed ? !IsIPv6(host) : !IsHost(host)) return false;
  if (!port) return true;
  // The digits were checked by the parse; a long run of zeros is still 0.
  const std::string_view digits = port->substr(std::min(port->find_first_not_of('0'), port->size()));
  return !digits.empty() && digits.size() <= 5 && std::stoi(std::string(digits)) <= 65535;
}

}  // namespace

std::string NormalizeEndpoint(std::string_view text) {
  std::string address = WithScheme(text);
  if (address.empty()) return address;
  auto parts = SplitAddress(address);
  if (!parts) return address;

  std::string& path = parts->path;
  if (path.ends_with("/api")) path.resize(path.size() - 4);
  if (path.ends_with("/auth")) path.resize(path.size() - 5);

  std::string out = std::string(parts->scheme) + std::string(parts->authority) + path;
  if (parts->query) out += "?" + std::string(*parts->query);
  if (!parts->fragment.empty()) out += "#" + std::string(parts->fragment);
  if (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

Result<std::string> PortalAddress(std::string_view text) {
  std::string address = NormalizeEndpoint(text);
  if (address.empty()) return Failf("门户地址不能为空");
  // Stored, the user information would go to the account store and into
  // every request's address; the error never shows it back.
  if (HasUserInfo(address)) return Failf("门户地址无效: {} (地址中不能含有用户名或密码)", Shown(text));
  auto parts = SplitAddress(address);
  if (!parts || !Reachable(parts->authority)) {
    return Failf("门户地址无效: {} (需要带主机名的 http:// 或 https:// 地址，端口为 1-65535)", Shown(text));
  }
  // The API's paths are appended to the stored address: after a query or a
  // fragment they would no longer be paths.
  if (parts->query || !parts->fragment.empty()) {
    return Failf("门户地址无效: {} (地址中不能含有查询参数 (?) 或片段 (#))", Shown(text));
  }
  return address;
}

}  // namespace korvel::cli::cmd::auth
