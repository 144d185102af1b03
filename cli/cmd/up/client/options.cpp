/*
 * Checks the up command's options and fills those not given as flags from the configuration.
 * ValidateUpOptions drives the work: it settles the flag conflicts, applies the defaults to opts
 * and then validates the result, returning the first failure. DNS servers and the endpoint are
 * taken apart by separate code, as one is an IP address with an optional port and the other a URL,
 * but both leave the port to CheckPort. ApplyMatchDomainsDefault stands outside that path and has
 * to be called on its own.
 */
#include "cli/cmd/up/client/options.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <iterator>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/dns/platform/interface_name.h"
#include "lib/text/quote.h"
#include "lib/text/strings.h"

namespace korvel::cli::cmd::up::client {

namespace {

// Both are views into the address given to SplitHostPort, so they must not outlive it. The host
// comes without its brackets.
struct HostPort {
  std::string_view host;
  std::string_view port;
};

Error AddressError(std::string_view address, std::string_view why) {
  return MakeError(fmt::format("address {}: {}", address, why));
}

// "host:port" or "[host]:port", with the error texts users know from Go's
// net.SplitHostPort.
Result<HostPort> SplitHostPort(std::string_view address) {
  const size_t last_colon = address.rfind(':');
  if (last_colon == std::string_view::npos) return Fail(AddressError(address, "missing port in address"));
  std::string_view host;
  // Where the search for stray brackets starts: at 0 for a plain host, past the proper pair for a
  // bracketed one. In [::1]:53 the closing bracket is at 4, so an opening one is sought from 1 and
  // a closing one from 5.
  size_t open_from = 0;
  size_t close_from = 0;
  // A colon was found above, so the address is not empty and front() is valid.
  if (address.front() == '[') {
    const size_t end = address.find(']');
    if (end == std::string_view::npos) return Fail(AddressError(address, "missing ']' in address"));
    if (end + 1 == address.size()) return Fail(AddressError(address, "missing port in address"));
    // The closing bracket must stand right before the last colon: [::1]:5:3 has too many colons,
    // and [::1]x:53 counts as having no port.
    if (end + 1 != last_colon) {
      return Fail(AddressError(address, address[end + 1] == ':' ? "too many colons in address"
                                                                 : "missing port in address"));
    }
    host = address.substr(1, end - 1);
    open_from = 1;
    close_from = end + 1;
  } else {
    host = address.substr(0, last_colon);
    if (host.find(':') != std::string_view::npos) return Fail(AddressError(address, "too many colons in address"));
  }
  if (address.substr(open_from).find('[') != std::string_view::npos) {
    return Fail(AddressError(address, "unexpected '[' in address"));
  }
  if (address.substr(close_from).find(']') != std::string_view::npos) {
    return Fail(AddressError(address, "unexpected ']' in address"));
  }
  return HostPort{host, address.substr(last_colon + 1)};
}

// Decimal digits for a port from 1 to 65535 (port 0 reaches nothing).
bool IsPort(std::string_view text) {
  // At most five digits, so stoi sees no more than 99999 and cannot overflow; signs and blanks are
  // refused with the other non-digits.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const int port = std::stoi(std::string(text));
  return port >= 1 && port <= 65535;
}

Status CheckPort(std::string_view port, std::string_view label) {
  if (!IsPort(port)) return Failf("{}: port must be between 1 and 65535, got {}", label, text::Quote(port));
  return {};
}

bool IsIPAddress(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise. The 16 bytes of the buffer
  // hold an address of either family.
  const std::string host(text);
  unsigned char buffer[16];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// A given flag always wins; a key the configuration sets fills the option.
void ApplyBool(const cmdline::FlagSet& flags, std::string_view flag, const config::Config& configuration,
               std::string_view key, bool& option) {
  if (!flags.Changed(flag) && configuration.IsSet(key)) option = configuration.GetBool(key);
}

void ApplyList(const cmdline::FlagSet& flags, std::string_view flag, const config::Config& configuration,
               std::string_view key, std::vector<std::string>& option) {
  // Replaces the whole list; the configuration's entries are not added to those already there.
  if (!flags.Changed(flag) && configuration.IsSet(key)) option = configuration.GetStringSlice(key);
}

}  // namespace

void ApplyUpDefaults(const cmdline::FlagSet& flags, ClientUpCmdOpts& opts, const config::Config* configuration) {
  if (configuration == nullptr) return;
  ApplyBool(flags, "tunnel-dns", *configuration, "up.tunnel_dns", opts.tunnel_dns);
  ApplyBool(flags, "override-dns", *configuration, "up.override_dns", opts.override_dns);
  ApplyList(flags, "upstream-dns", *configuration, "up.upstream_dns", opts.upstream_dns);
  ApplyBool(flags, "prefer-local-routes", *configuration, "up.prefer_local_routes", opts.prefer_local_routes);
}

void ApplyMatchDomainsDefault(const cmdline::FlagSet& flags, ClientUpCmdOpts& opts,
                              const config::Config* configuration) {
  if (configuration == nullptr) return;
  ApplyList(flags, "match-domains", *configuration, "up.match_domains_dns", opts.match_domains);
}

Status ValidateDNSIP(std::string_view value, std::string_view label) {
  // Trimming serves the check alone: the caller's text keeps its blanks, and a value of nothing
  // but blanks passes as empty.
  const std::string_view trimmed = text::TrimSpace(value);
  if (trimmed.empty()) return {};
  std::string_view host = trimmed;
  if (trimmed.find(':') != std::string_view::npos) {
    auto split = SplitHostPort(trimmed);
    if (!split) {
      return Fail(Wrapf(split.error(), "{}: invalid address {}", label, text::Quote(trimmed)));
    }
    host = split->host;
    if (!IsIPAddress(host)) return Failf("{}: must be a valid IP address, got {}", label, text::Quote(host));
    return CheckPort(split->port, label);
  }
  if (!IsIPAddress(host)) return Failf("{}: must be a valid IP address, got {}", label, text::Quote(host));
  return {};
}

Status ValidateEndpoint(std::string_view endpoint) {
  auto refused = [endpoint] {
    return Failf("endpoint: must be an http:// or https:// address with a host, got {}", text::Quote(endpoint));
  };
  const size_t scheme_end = endpoint.find("://");
  if (scheme_end == std::string_view::npos) return refused();
  const std::string scheme = text::ToLowerAscii(endpoint.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") return refused();
  std::string_view authority = endpoint.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Drops user information, so that a colon in it is not taken for the port's: u:p@h:80 leaves
  // h:80.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  // Tells a missing port from an empty one: the authority h passes without a port, while h:
  // reaches CheckPort with an empty text and is refused.
  std::optional<std::string_view> port;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return refused();
    host = authority.substr(1, close - 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return refused();
    if (!rest.empty()) port = rest.substr(1);
  } else if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
    // Two colons: an IPv6 address without its brackets.
    if (authority.rfind(':') != colon) return refused();
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  // Blanks and control characters make no host name.
  const bool has_blank = std::any_of(host.begin(), host.end(), [](char c) {
    // The cast keeps bytes from 0x80 up, which are negative where char is signed, from counting as
    // blanks.
    return static_cast<unsigned char>(c) <= ' ' || c == 0x7f;
  });
  if (host.empty() || has_blank) return refused();
  if (port) return CheckPort(*port, "endpoint");
  return {};
}

Status ValidateUpOptions(const cmdline::FlagSet& flags, ClientUpCmdOpts& opts, const config::Config* configuration) {
  // True when exactly one of the two is empty; both given or both missing passes.
  if (opts.id.empty() != opts.secret.empty()) return Failf("--id and --secret must be provided together");
  if (opts.attached && opts.silent) return Failf("--silent and --attached options conflict");
  // Comes before the address checks, so that values from the configuration are checked like those
  // from flags. They stay in opts even when a later check fails.
  ApplyUpDefaults(flags, opts, configuration);
  if (auto valid = ValidateDNSIP(opts.dns, "netstack-dns"); !valid) return valid;
  for (size_t i = 0; i < opts.upstream_dns.size(); ++i) {
    if (auto valid = ValidateDNSIP(opts.upstream_dns[i], fmt::format("upstream-dns[{}]", i)); !valid) return valid;
  }
  if (opts.mtu < kMinMTU || opts.mtu > kMaxMTU) {
    return Failf("mtu: must be between {} and {}, got {}", kMinMTU, kMaxMTU, opts.mtu);
  }
  // The engine hands the name to the kernel and to the DNS back-ends.
  if (auto valid = ::korvel::engine::dns::platform::ValidateInterfaceName(opts.interface_name); !valid) {
    return Fail(Wrap(valid.error(), "interface-name"));
  }
  // Compares without regard to letter case but leaves opts.log_level as the user wrote it.
  const bool known_level = std::any_of(std::begin(kEngineLogLevels), std::end(kEngineLogLevels), [&](auto level) {
    return strcasecmp(std::string(level).c_str(), opts.log_level.c_str()) == 0;
  });
  if (!known_level) {
    return Failf("log-level: must be one of {}, got {}", fmt::join(kEngineLogLevels, ", "),
                 text::Quote(opts.log_level));
  }
  // An endpoint left empty is no error at this stage.
  if (!opts.endpoint.empty()) {
    if (auto valid = ValidateEndpoint(opts.endpoint); !valid) return valid;
  }
  return {};
}

}  // namespace korvel::cli::cmd::up::client
