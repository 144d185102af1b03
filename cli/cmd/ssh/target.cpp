/*
 * Splits the login argument into user and resource, and checks the host, user name and port on
 * their way to an ssh client. A host passes as a name or as an IPv6 address, and both text checks
 * draw on one ASCII character set. Checking leaves the value as it is: the brackets around an IPv6
 * address come off in a separate call.
 */
#include "cli/cmd/ssh/target.h"

#include <arpa/inet.h>

#include <algorithm>

#include "lib/text/quote.h"

namespace korvel::cli::cmd::ssh {

Error ResourceRequiredError() {
  return MakeError(
      "Resource (alias or identifier) is required; example: korvel ssh my-server or korvel ssh user@my-server");
}

Result<Target> ParseTarget(std::string_view arg) {
  if (arg.empty()) return Fail(ResourceRequiredError());
  size_t at = arg.find('@');
  if (at == std::string_view::npos) return Target{"", std::string(arg)};
  // "ann@" fails here, while "@db1" passes with an empty user name.
  if (at + 1 == arg.size()) return Fail(ResourceRequiredError());
  return Target{std::string(arg.substr(0, at)), std::string(arg.substr(at + 1))};
}

namespace {

// Letters, digits, ".", "_" and "-": the characters of host names (ASCII:
// international ones travel as punycode), IPv4 addresses and login names.
bool IsNameCharacter(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

bool IsHostName(std::string_view host) {
  // The empty test comes first because host[0] on an empty view is undefined.
  return !host.empty() && host.size() <= 253 && host[0] != '-' &&
         std::all_of(host.begin(), host.end(), IsNameCharacter);
}

bool IsIPv6Address(std::string_view host) {
  // Brackets come off only as a pair, so "[::1" keeps its own and inet_pton refuses it.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // INET6_ADDRSTRLEN counts the terminating null, so 45 characters is the longest text let
  // through.
  if (host.empty() || host.size() >= INET6_ADDRSTRLEN) return false;
  in6_addr address{};
  return inet_pton(AF_INET6, std::string(host).c_str(), &address) == 1;
}

}  // namespace

Status ValidateSSHHost(std::string_view host) {
  if (!IsHostName(host) && !IsIPv6Address(host)) {
    return Failf("the portal returned an invalid SSH host {}: not a host name or IP address",
                 text::Quote(host));
  }
  return {};
}

std::string UnbracketedSSHHost(std::string_view host) {
  // Brackets around anything but an IPv6 address stay, as in "[db1]".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']' && IsIPv6Address(host)) {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

Status ValidateSSHPort(int port) {
  if (port < 1 || port > 65535) return Failf("invalid port {}: must be between 1 and 65535", port);
  return {};
}

Status ValidateSSHUsername(std::string_view username) {
  if (!username.empty() &&
      (username[0] == '-' || !std::all_of(username.begin(), username.end(), IsNameCharacter))) {
    return Failf("the portal returned an invalid SSH user name {}: only letters, digits, \".\", \"_\" and \"-\" "
                 "are allowed, and no leading \"-\"",
                 text::Quote(username));
  }
  return {};
}

}  // namespace korvel::cli::cmd::ssh
