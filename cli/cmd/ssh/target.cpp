#include "cli/cmd/ssh/target.h"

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
  if (at + 1 == arg.size()) return Fail(ResourceRequiredError());
  return Target{std::string(arg.substr(0, at)), std::string(arg.substr(at + 1))};
}

Status ValidateSSHHost(std::string_view host) {
  // Host names are ASCII (international ones travel as punycode), so every
  // byte outside printable ASCII is white space, a control character or junk.
  auto bad = [](unsigned char c) { return c <= ' ' || c >= 0x7f || c == '@' || c == '/'; };
  if (host.empty() || host.size() > 253 || host[0] == '-' || std::any_of(host.begin(), host.end(), bad)) {
    return Failf("the portal returned an invalid SSH host {}: not a host name or IP address",
                 text::Quote(host));
  }
  return {};
}

Status ValidateSSHUsername(std::string_view username) {
  auto good = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  };
  if (!username.empty() && (username[0] == '-' || !std::all_of(username.begin(), username.end(), good))) {
    return Failf("the portal returned an invalid SSH user name {}: only letters, digits, \".\", \"_\" and \"-\" "
                 "are allowed, and no leading \"-\"",
                 text::Quote(username));
  }
  return {};
}

}  // namespace korvel::cli::cmd::ssh
