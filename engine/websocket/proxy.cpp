#include "engine/websocket/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "engine/websocket/address.h"
#include "lib/text/base64.h"

namespace korvel::engine::websocket::internal {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

std::optional<std::string> FirstSet(const EnvLookup& env, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (auto value = env(name); value && !value->empty()) return value;
  }
  return std::nullopt;
}

bool IsLoopback(const std::string& host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// Parses "a.b.c.d/n" or "x::/n"; false when the entry is no CIDR block.
bool InCidr(const std::string& entry, const std::string& host) {
  const auto slash = entry.find('/');
  if (slash == std::string::npos) return false;
  const std::string network = entry.substr(0, slash);
  char* end = nullptr;
  const long bits = std::strtol(entry.c_str() + slash + 1, &end, 10);
  if (*end != '\0') return false;
  unsigned char net[16];
  unsigned char addr[16];
  int size = 0;
  if (inet_pton(AF_INET, network.c_str(), net) == 1) {
    if (inet_pton(AF_INET, host.c_str(), addr) != 1) return false;
    size = 4;
  } else if (inet_pton(AF_INET6, network.c_str(), net) == 1) {
    if (inet_pton(AF_INET6, host.c_str(), addr) != 1) return false;
    size = 16;
  } else {
    return false;
  }
  if (bits < 0 || bits > size * 8) return false;
  for (long bit = 0; bit < bits; ++bit) {
    const unsigned char mask = static_cast<unsigned char>(0x80 >> (bit % 8));
    if ((net[bit / 8] & mask) != (addr[bit / 8] & mask)) return false;
  }
  return true;
}

// One NO_PROXY entry against the host: "*", a CIDR block, an address, a name
// that also covers its subdomains, or ".name" for the subdomains; an entry
// with a port matches only that port.
bool Excludes(std::string entry, const std::string& host, std::string_view port) {
  if (entry == "*") return true;
  if (InCidr(entry, host)) return true;
  if (!entry.empty() && entry.front() == '[') {
    const auto close = entry.find(']');
    if (close == std::string::npos) return false;
    const std::string rest = entry.substr(close + 1);
    if (!rest.empty() && rest != ":" + std::string(port)) return false;
    entry = entry.substr(1, close - 1);
  } else if (const auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) {
    if (entry.substr(colon + 1) != port) return false;
    entry = entry.substr(0, colon);
  }
  if (entry == host) return true;
  const std::string domain = entry.front() == '.' ? entry : "." + entry;
  return host.ends_with(domain) || (entry.front() == '.' && host == entry.substr(1));
}

}  // namespace

EnvLookup ProcessEnvironment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

Result<std::optional<ProxyTarget>> ProxyFor(bool tls, std::string_view host_in, std::string_view port,
                                            const EnvLookup& env) {
  const std::string host = Lower(host_in);
  if (IsLoopback(host)) return std::nullopt;
  auto proxy = tls ? FirstSet(env, "HTTPS_PROXY", "https_proxy") : FirstSet(env, "HTTP_PROXY", "http_proxy");
  if (!proxy) return std::nullopt;
  if (auto no_proxy = FirstSet(env, "NO_PROXY", "no_proxy")) {
    std::string_view list = *no_proxy;
    while (!list.empty()) {
      const auto comma = list.find(',');
      const std::string entry = Lower(Trim(list.substr(0, comma)));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      if (!entry.empty() && Excludes(entry, host, port)) return std::nullopt;
    }
  }

  std::string text = Trim(*proxy);
  if (text.find("://") == std::string::npos) text = "http://" + text;
  // Neither error quotes the address: it may hold a password.
  auto url = ParseUrl(text);
  if (!url || url->host.empty()) return Failf("invalid proxy address");
  const std::string scheme = Lower(url->scheme);
  if (scheme != "http") return Failf("proxy scheme {:?} is not supported", scheme);
  ProxyTarget target{.host = url->host, .port = url->port.empty() ? "80" : url->port};
  if (!url->user.empty()) target.authorization = "Basic " + text::Base64Encode(url->user + ":" + url->password);
  return target;
}

}  // namespace korvel::engine::websocket::internal
